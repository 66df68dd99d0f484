#include "crypto/secret_json.h"

#include <boost/container/pmr/memory_resource.hpp>
#include <boost/json/serializer.hpp>
#include <new>

#include "crypto/crypto.h"

namespace pellio::crypto {
namespace {

namespace json = boost::json;

// Memory of at most the default new alignment comes from plain new and goes
// back to plain delete, whatever alignment the caller names. Boost.JSON
// frees an object key with the default alignment after asking for the
// alignment of char, so passing the caller's figure on would pair an aligned
// new with a delete of another alignment (undefined behaviour; a parse that
// failed after a key aborted under AddressSanitizer).
class wipingResource : public boost::container::pmr::memory_resource {
 protected:
  static bool overAligned(size_t align) { return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__; }
  void* do_allocate(size_t bytes, size_t align) override {
    if (overAligned(align)) return ::operator new(bytes, std::align_val_t(align));
    return ::operator new(bytes);
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    SecureWipe(p, bytes);
    if (overAligned(align)) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// Moves the first `used` bytes of `buf` into a buffer twice its size and
// wipes the old one.
void grow(std::string& buf, size_t used) {
  std::string bigger(buf.size() * 2, '\0');
  bigger.replace(0, used, buf, 0, used);
  SecureWipe(buf);
  buf.swap(bigger);
}

}  // namespace

json::storage_ptr WipingStorage() { return json::make_shared_resource<wipingResource>(); }

json::string SecretText(std::string_view bytes, const json::storage_ptr& sp) {
  std::string b64 = Base64Encode(bytes);
  json::string out(b64, sp);
  SecureWipe(b64);
  return out;
}

std::string SerializeWiping(const json::object& o, size_t spare) {
  constexpr size_t kFirstBytes = 4096;
  json::serializer sr;
  sr.reset(&o);
  std::string out(kFirstBytes, '\0');
  size_t used = 0;
  while (!sr.done()) {
    if (used == out.size()) grow(out, used);
    used += sr.read(out.data() + used, out.size() - used).size();
  }
  while (out.size() - used < spare) grow(out, used);
  out.resize(used);  // shrinking keeps the buffer, so the caller can wipe it
  return out;
}

}  // namespace pellio::crypto
