/// Two hubs, each with a folder and a relay of its own, over one PostgreSQL database.
#include <future>

#include <gmock/gmock.h>

#include "tests/support/hub_kit.h"
#include "tests/support/postgres.h"
#include "tests/support/temp_root.h"

namespace ZARO::RelayHub {
namespace {

/// Options for the relay `name` on the database.
std::string Host(const std::string& url, const std::string& name) {
    return "--database " + url + " --relay-host 127.0.0.1 --relay-name " + name;
}

struct HubHosts : testing::Test {
    /// The hub whose relay has the tunnel, and the other one.
    const HubProcess& With(const Json::Value& tunnel) const { return Has(a_, tunnel) ? a_ : b_; }
    const HubProcess& Without(const Json::Value& tunnel) const { return Has(a_, tunnel) ? b_ : a_; }
    static bool Has(const HubProcess& hub, const Json::Value& tunnel) {
        const int port = tunnel["relay_port"].asInt();
        return port > hub.RelayPort() && port < hub.RelayPort() + 100;
    }

    PostgresCluster& cluster_ = PostgresCluster::Shared();
    static inline int databases_ = 0;
    const std::string url_ = cluster_.Database("hosts" + std::to_string(++databases_));
    HubProcess a_{3, Host(url_, "a")};
    HubProcess b_{3, Host(url_, "b")};
    TestDevice device_{a_, 1, "web,other"};
};

TEST_F(HubHosts, AnyOfThemAnswersAnyDevice) {
    const Json::Value web = device_.Tunnels()["web"];
    ASSERT_NE(Has(a_, web), Has(a_, device_.Tunnels()["other"])) << "the load is shared";
    TestDevice moved = device_;
    moved.MoveTo(b_);
    EXPECT_EQ(moved.Tunnels()["web"], web) << "its session holds there too";
    const int down = moved.Revision();

    // Each host holds a poll for a tunnel of the other one's.
    TestDevice& polling = &With(web) == &a_ ? moved : device_;
    auto held = std::async(std::launch::async, [&] { return polling.Wait(down); });
    const TestTunnel tunnel(With(web), web);
    const Json::Value up = held.get();
    EXPECT_GT(up["revision"].asInt(), down);
    EXPECT_TRUE(up["tunnels"][1]["relay_up"].asBool()) << up["tunnels"][1]["id"];
    EXPECT_FALSE(TestTunnel(Without(web)).LogIn(web)) << "it is not that relay's";

    const std::string who = "&id=" + device_.id + "&serial=SERIAL-1&token=token1";
    EXPECT_EQ(device_.PostRaw("action=map_alias&alias=home" + who, "/alias_update.php")->body,
              "good");
    EXPECT_THAT(moved.PostRaw("action=query_alias&alias=home", "/alias_query.php")->body,
                testing::HasSubstr("127.0.0.1:" + web["relay_port"].asString()));

    TestDevice& removing = &polling == &moved ? moved : device_;
    ASSERT_EQ(Errnos(removing.Post("[" + TestDevice::Services("service_rm", "web") + "]")), "0");
    EXPECT_TRUE(WaitFor([&] { return Visitor(web["relay_port"].asInt()).IsRefused(); }));
}

TEST_F(HubHosts, GoOnWithoutTheDatabase) {
    const Json::Value web = device_.Tunnels()["web"];
    auto tunnel = std::make_unique<TestTunnel>(With(web), web);
    ASSERT_TRUE(WaitFor([&] { return device_.Tunnels()["web"]["relay_up"].asBool(); }));
    const int revision = device_.Revision();
    auto held = std::async(std::launch::async, [&] { return device_.Wait(revision); });
    cluster_.Kill();
    const Visitor visitor(web["relay_port"].asInt());
    EXPECT_TRUE(tunnel->Serves(visitor));
    tunnel = std::make_unique<TestTunnel>(With(web), web); // a log-in needs no database
    EXPECT_TRUE(tunnel->Serves(Visitor(web["relay_port"].asInt())));
    TestDevice fresh(a_, 2);
    EXPECT_EQ(Errnos(fresh.Post("[" + fresh.RegisterCommand() + "]")), "1");
    cluster_.Start();
    EXPECT_EQ(held.get()["errno"], 0) << "it was held all the time";
    EXPECT_TRUE(Within(seconds(20) * kSlow, [&] { return Errnos(fresh.Publish("x")) == "0 0"; }));
    EXPECT_EQ(device_.Tunnels()["web"]["relay_user"], web["relay_user"]);
    EXPECT_TRUE(device_.Tunnels()["web"]["relay_up"].asBool());
}

TEST_F(HubHosts, DrainedOneHandsItsTunnelsOver) {
    b_.End();
    const std::string draining = "--drain " + Host(url_, "c");
    const HubProcess c(3, draining);
    TestDevice device(c, 3, "one,two,three,four");
    Json::Value before = device.Tunnels();
    const auto isThere = [&](const Json::Value& tunnel) { return Has(c, tunnel); };
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), isThere));
    device.MoveTo(a_);
    c.End(); // within 10 s
    const Json::Value after = device.Tunnels();
    EXPECT_TRUE(std::none_of(after.begin(), after.end(), isThere)) << after;
    EXPECT_EQ(after["one"]["relay_user"], before["one"]["relay_user"]);
}

TEST_F(HubHosts, RefusesInOneLine) {
    const std::string start = "--http-port 0 --https-port 0 --relay-port 0 --data x ";
    const std::string newer = cluster_.Database("newer");
    { const HubProcess makes(3, Host(newer, "n")); }
    cluster_.Run("INSERT INTO hub_schema VALUES(99)", "newer");
    const std::pair<std::string, const char*> kRows[] = {
        {Host(url_, "a"), "^1 .*--relay-name: another relay named a is alive at 127.0.0.1"},
        {Host("postgresql://u:secret@127.0.0.1:1/x", "c"), "^1 .*--database: "},
        {Host(newer, "c"), "^1 .*--database: .*newer version"}};
    for (const auto& [options, pattern] : kRows) {
        const TempRoot root;
        const std::string outcome = Outcome(Words(start + options, {ZARO_HUB}), root.Dir());
        EXPECT_THAT(outcome, testing::ContainsRegex(pattern));
        EXPECT_EQ(outcome.find('\n'), outcome.size() - 1) << outcome;
        EXPECT_EQ(outcome.find("secret"), outcome.npos) << outcome;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // they have to be loaded first
TEST_F(HubHosts, ClocksMayDiffer) {
    // An hour ahead, so by its own clock both other relays are dead and every name has expired.
    const HubProcess ahead(
        3, "--alias-ttl 600 " + Host(url_, "c"), "",
        "/usr/bin/env FAKETIME=+1h FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=" ZARO_FAKETIME);
    const std::string who = "&id=" + device_.id + "&serial=SERIAL-1&token=token1";
    ASSERT_EQ(device_.PostRaw("action=map_alias&alias=home" + who, "/alias_update.php")->body,
              "good");
    TestDevice moved = device_;
    moved.MoveTo(ahead);
    EXPECT_THAT(moved.PostRaw("action=query_alias&alias=home", "/alias_query.php")->body,
                testing::HasSubstr("web"));
    TestDevice other(ahead, 4, "one,two,three");
    const Json::Value tunnels = other.Tunnels();
    EXPECT_TRUE(std::any_of(tunnels.begin(), tunnels.end(), [&](const Json::Value& tunnel) {
        return Has(a_, tunnel) || Has(b_, tunnel);
    })) << "the other relays live";
}
#endif

} // namespace
} // namespace ZARO::RelayHub
