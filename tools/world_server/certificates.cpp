#include "certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace world {
namespace {

constexpr long one_hour_seconds = 60L * 60L;
constexpr long validity_seconds = 7L * 24L * one_hour_seconds;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("cannot make the test certificates: ") + what);
    }
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
}

Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from an hour ago, so a clock a little behind does not matter.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -one_hour_seconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity_seconds);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return certificate;
}

std::string subject_alternative_names(const std::vector<std::string>& host_names) {
    std::string names = "IP:127.0.0.1";
    for (const auto& host : host_names) {
        names += ",DNS:" + host;
    }
    return names;
}

} // namespace

Credentials make_credentials(const std::vector<std::string>& host_names) {
    Key authority_key = new_key();
    Certificate authority = new_certificate(authority_key.get(), "Quorvel loopback test CA", 1);
    X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get()));
    add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "signing the authority");

    Key key = new_key();
    Certificate certificate = new_certificate(key.get(), "Quorvel loopback test world", 2);
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority.get()));
    add_extension(certificate.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(certificate.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
    add_extension(certificate.get(), authority.get(), NID_subject_alt_name,
                  subject_alternative_names(host_names));
    check(X509_sign(certificate.get(), authority_key.get(), EVP_sha256()) > 0,
          "signing the server certificate");

    return {std::move(authority), std::move(certificate), std::move(key)};
}

std::string to_pem(X509* certificate) {
    BIO* memory = BIO_new(BIO_s_mem());
    check(memory != nullptr && PEM_write_bio_X509(memory, certificate) == 1, "PEM encoding");
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    return pem;
}

} // namespace world
