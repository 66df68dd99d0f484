// Beast's compiled part, built once for the whole program. Only targets that
// use Beast link pellio_beast.
#include <boost/beast/src.hpp>
