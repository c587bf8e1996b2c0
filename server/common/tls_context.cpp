/*
 * Builds a server TLS context in one try block, so a failure at any step ends in the same message
 * naming both files.
 */
#include "common/tls_context.h"

namespace asio = boost::asio;

std::unique_ptr<asio::ssl::context> MakeTlsServerContext(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         std::string& error) {
    try {
        auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // tls_server negotiates the version, so old protocols are switched off one by one.
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
        tls->use_certificate_chain_file(certFile);
        // Loaded after the certificate, so OpenSSL can reject a key that doesn't match it.
        tls->use_private_key_file(keyFile, asio::ssl::context::pem);
        return tls;
    } catch (const boost::system::system_error& failure) {
        error = "cannot use the TLS certificate " + certFile + " and key " + keyFile + ": " +
                failure.code().message();
        return nullptr;
    }
}
