// libFuzzer target: an attestation object, and the same bytes as
// authenticator data, through the registration parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access/webauthn_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto auth_data = attestation_auth_data(bytes)) {
    (void)attested_credential(*auth_data, auth_flag_attested_data);
  }
  // The bytes as authenticator data: the header, then the credential data.
  (void)check_auth_data(bytes, "localhost");
  (void)attested_credential(bytes, auth_flag_attested_data);
  if (size > 0) (void)attested_credential(bytes.substr(1), static_cast<uint8_t>(data[0]));
  (void)hex_number_bytes(bytes);
  (void)hex_number_text(bytes);
  return 0;
}
