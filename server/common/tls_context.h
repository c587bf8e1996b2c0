// The relay's TLS as a server, the same for the web viewer and the camera port: TLS 1.2 and
// newer, the certificate chain and key from PEM files.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

// Nothing, and in error what failed, when the files cannot be used.
std::unique_ptr<boost::asio::ssl::context> MakeTlsServerContext(const std::string& certFile,
                                                                const std::string& keyFile,
                                                                std::string& error);
