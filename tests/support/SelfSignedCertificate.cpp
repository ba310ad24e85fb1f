/*
 * Builds a key and a certificate in memory with OpenSSL, signs the certificate with that key and
 * writes both as unencrypted PEM; the result is true only when signing and both writes succeed.
 */
#include "SelfSignedCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace kestrovalen::test {

bool writeSelfSigned(const QString& certPath, const QString& keyPath, bool rsa)
{
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject must be the same name for the certificate to be self-signed.
    X509_set_issuer_name(cert, name);
    // X509_sign returns the signature's length, or 0 on failure.
    const bool signedOk = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* certFile = std::fopen(certPath.toLocal8Bit().constData(), "w");
    FILE* keyFile = std::fopen(keyPath.toLocal8Bit().constData(), "w");
    const bool written = certFile && keyFile && PEM_write_X509(certFile, cert)
        && PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (certFile)
        std::fclose(certFile);
    if (keyFile)
        std::fclose(keyFile);
    X509_free(cert);
    EVP_PKEY_free(key);
    return signedOk && written;
}

} // namespace kestrovalen::test
