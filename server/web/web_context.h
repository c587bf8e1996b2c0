// What every browser connection of a server shares.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/relay_counters.h"
#include "web/hd_feed.h"
#include "web/live_feed.h"
#include "web/web_app.h"
#include "web/web_connection_set.h"
#include "web/web_options.h"

struct WebContext {
    WebApp& app;
    LiveFeeds& feeds;
    WebConnectionSet& connections;
    RelayCounters& counters;
    const WebOptions& options;
    // HD live pictures; none when the relay offers no HD.
    HdFeeds* hdFeeds = nullptr;
};

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
