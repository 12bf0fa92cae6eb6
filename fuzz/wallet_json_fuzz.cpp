// The wallet's JSON readers on random text: the record, the encrypted file record, the file
// classification and the member-name scan. Errors never carry the library's prefix, whatever
// parses writes back and reads again to the same values.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wallet/file.h"
#include "wallet/json_struct.h"
#include "wallet/record.h"

namespace {

void check_text(const std::string& error) {
    varnok::fuzz::check(error.find("[json.exception") == std::string::npos,
                        "error without the library's prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnok;
    using varnok::fuzz::check;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto w = parse_wallet_json(text)) {
        auto json = wallet_to_json(*w);
        check(json.has_value(), "a parsed record writes back");
        auto back = parse_wallet_json(*json);
        check(back.has_value(), "the written record parses");
        check(back->mnemonic == w->mnemonic && back->address_hex == w->address_hex &&
                  back->sign_pub == w->sign_pub && back->sign_priv == w->sign_priv &&
                  back->enc_pub == w->enc_pub && back->enc_priv == w->enc_priv,
              "record round trip");
    } else {
        check_text(w.error());
    }

    if (auto f = parse_encrypted_wallet_json(text)) {
        auto back = parse_encrypted_wallet_json(encrypted_wallet_to_json(*f));
        check(back && back->format == f->format && back->salt_hex == f->salt_hex &&
                  back->ciphertext_hex == f->ciphertext_hex,
              "encrypted record round trip");
    } else {
        check_text(f.error());
    }

    bool encrypted = is_encrypted_wallet_file(text);
    bool foreign = is_foreign_encrypted_wallet_file(text);
    check(!(encrypted && foreign), "one classification at most");
    if (foreign) check(json_struct::object_member_names(text).has_value(), "foreign is an object");
    return 0;
}
