// JSON for records that hold secrets: values whose freed memory is wiped,
// and text written only into memory that is wiped.
//
// Thread safety: the functions share no state; each storage they hand out
// belongs to its caller.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <string>
#include <string_view>

namespace pellio::crypto {

// Storage that zeroes every block it releases. Parse or build the values of
// a secret-bearing record with it.
boost::json::storage_ptr WipingStorage();

// `bytes` as Base64, in a JSON string of `sp`; the intermediate text is wiped.
boost::json::string SecretText(std::string_view bytes, const boost::json::storage_ptr& sp);

// The compact JSON text of `o`, with room for `spare` more bytes so that the
// caller can append (a final newline, say) without a reallocation. The
// library's own serializer keeps copies in buffers nobody wipes; this one
// writes only into a buffer that is wiped when outgrown. The caller wipes the
// result (SecureWipe) once it is done with it.
std::string SerializeWiping(const boost::json::object& o, size_t spare = 0);

}  // namespace pellio::crypto
