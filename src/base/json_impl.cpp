// Boost.JSON's compiled part, built with the program (see CMakeLists.txt for
// when this takes the place of Boost's own library).
#include <boost/json/src.hpp>
