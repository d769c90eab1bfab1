// libFuzzer target: client data JSON and origins through their checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/webauthn_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)check_client_data(bytes, "webauthn.get", "AAAA", "https://localhost");
  (void)check_client_data(bytes, "webauthn.create", "", "https://Relay.Example.com:443");
  (void)normalize_origin(bytes);
  // An odd size gives the second origin the extra byte: 5 bytes split into 2 and 3. Empty input
  // gives two empty origins, so that case is covered too.
  const size_t half = size / 2;
  (void)origins_match(bytes.substr(0, half), bytes.substr(half));
  return 0;
}
