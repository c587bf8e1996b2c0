// What one client address may hold, counted as one home shows on the internet, and refusals
// logged without a line each.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/address_limit.h"
#include "common/refusal_log.h"
#include "support/wait_until.h"
#include "test_relay.h"

namespace {

namespace asio = boost::asio;

TEST(AddressKey, AnIpv4AddressIsItselfAndAnIpv6OneItsSlash64) {
    const struct {
        const char* address;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.0.0.2", "127.0.0.2"},
        // An IPv4 client on a dual-stack socket is the same client.
        {"::ffff:192.0.2.7", "192.0.2.7"},
        // Every host of one home's prefix is one client.
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AddressKey(asio::ip::make_address(c.address)), c.key) << c.address;
    }
}

TEST(AddressLimit, AnAddressHoldsAtMostItsPlacesAndGetsThemBackWhenTheyGo) {
    AddressLimit limit(2);
    const auto home = asio::ip::make_address("2001:db8:1:2::10");
    const auto neighbour = asio::ip::make_address("2001:db8:1:2::20");  // same /64
    const auto other = asio::ip::make_address("192.0.2.1");
    AddressLimit::Slot first = limit.Take(home);
    AddressLimit::Slot second = limit.Take(neighbour);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(limit.Take(home));
    EXPECT_TRUE(limit.Take(other)) << "another address has places of its own";
    EXPECT_EQ(limit.Held(home), 2u);

    // A slot given back twice, or moved, counts once.
    AddressLimit::Slot moved = std::move(first);
    first.Release();
    EXPECT_EQ(limit.Held(home), 2u);
    moved.Release();
    moved.Release();
    EXPECT_EQ(limit.Held(home), 1u);
    EXPECT_TRUE(limit.Take(home));

    AddressLimit unlimited(0);
    std::vector<AddressLimit::Slot> many;
    for (int i = 0; i < 100; ++i) {
        many.push_back(unlimited.Take(home));
        ASSERT_TRUE(many.back());
    }
}

TEST(RefusalLog, TheFirstRefusalIsLoggedAtOnceTheRestAsOneCountPerInterval) {
    LogCapture log;
    asio::io_context io;
    RefusalLog refusals(io, "web", "browser connections", std::chrono::milliseconds(200));
    for (int i = 1; i <= 50; ++i) {
        refusals.Refused("192.0.2.7: closed: refusal " + std::to_string(i));
    }
    EXPECT_EQ(log.Count("refusal "), 1u);
    EXPECT_TRUE(log.Contains("192.0.2.7: closed: refusal 1"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            io.run_for(std::chrono::milliseconds(20));
            return log.Contains("49 more browser connections refused");
        },
        5000));
    EXPECT_TRUE(log.Contains("the last: 192.0.2.7: closed: refusal 50"));
    EXPECT_EQ(log.Lines().size(), 2u) << log.All();
    EXPECT_EQ(refusals.Total(), 50u);
    // Nothing more to say: the next interval logs nothing.
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Lines().size(), 2u);
    refusals.Close();
}

}  // namespace
