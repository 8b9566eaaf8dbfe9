/// The store over both engines, and what can go wrong with each.
#include <atomic>
#include <set>
#include <thread>

#include "hub/postgres.h"
#include "hub/secret.h"
#include "hub/sqlite.h"
#include "tests/support/store_kit.h"

namespace ZARO::RelayHub {
namespace {

INSTANTIATE_TEST_SUITE_P(Engines, HubStore, testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& row) { return std::string(row.param); });

TEST_P(HubStore, PinsSerialAndId) {
    Store store;
    Open(store);
    const std::int64_t first = Key(store);
    const std::tuple<const char*, const char*, const char*, StoreResult> kRows[] = {
        {"S1", "token1", "id1", kDone},
        {"S1", "other", "id1", StoreResult::Refused},
        {"S2", "token2", "id1", StoreResult::Refused},
        {"S1", "token1", "id9", kDone}, // another card
        {"S2", "token2", "id1", kDone},
        {"S2", "token2", "id9", StoreResult::Refused}};
    for (const auto& [serial, token, id, result] : kRows) {
        Device device;
        EXPECT_EQ(store.devices.Register({serial, token, "", "", id}, RandomText(8), device),
                  result)
            << serial << token << id;
        EXPECT_EQ(device.key != 0, result == kDone);
    }
    Device device;
    EXPECT_EQ(store.devices.FindSession("hash1", device), kDone);
    EXPECT_EQ(device.key, first);
    const Identity changed = {"S1", "token1", "", "", "id9"};
    for (int i = 0; i < kKeptSessions; ++i) {
        EXPECT_EQ(store.devices.Register(changed, "later" + std::to_string(i), device), kDone);
    }
    EXPECT_EQ(store.devices.FindSession("hash1", device), StoreResult::NotFound);
    EXPECT_EQ(store.devices.Authenticate("S1", "token1", "id9", device), kDone);
    EXPECT_EQ(store.devices.Authenticate("S1", "token2", "id9", device), StoreResult::Refused);
}

TEST_P(HubStore, GivesThePortThatHasBeenFreeForLongest) {
    Store store;
    Open(store, 5, [](int port) { return port != 1001; });
    const std::int64_t device = Key(store);
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(Add(store, device, id), kDone);
    }
    EXPECT_EQ(List(store, device), "a:1000 b:1002 c:1003 ");
    EXPECT_EQ(Remove(store, device, "a"), kDone);
    EXPECT_EQ(gone_.size(), 1u);
    EXPECT_EQ(Add(store, device, "d"), kDone);
    EXPECT_EQ(List(store, device), "b:1002 c:1003 d:1004 ");
    EXPECT_EQ(Add(store, device, "e"), kDone);
    const std::string full = "b:1002 c:1003 d:1004 e:1000 ";
    EXPECT_EQ(List(store, device), full);
    EXPECT_EQ(Add(store, device, "f"), StoreResult::Full); // another program has the last one
    EXPECT_EQ(List(store, device), full);

    Store narrower; // tunnels keep ports that are no longer in the range
    Open(narrower, 3);
    EXPECT_EQ(List(narrower, device), full);
    EXPECT_EQ(Remove(narrower, device, "d"), kDone);
    EXPECT_EQ(Add(narrower, device, "f"), kDone);
    EXPECT_EQ(Add(narrower, device, "g"), StoreResult::Full);
    Store wider;
    Open(wider, 6);
    EXPECT_EQ(Add(wider, device, "g"), kDone);
    EXPECT_EQ(List(wider, device), "b:1002 c:1003 e:1000 f:1001 g:1004 ");
}

TEST_P(HubStore, KeepsStatusesOfEachRelay) {
    Store store;
    Open(store);
    const std::int64_t device = Key(store), other = Key(store, 2);
    EXPECT_EQ(Add(store, device, "a"), kDone);
    EXPECT_EQ(Add(store, device, "b"), kDone);
    std::vector<TunnelRecord> tunnels;
    EXPECT_EQ(store.services.ListTunnels(device, tunnels), kDone);
    const std::int64_t relay = tunnels[0].relay;
    const int revision = Revision(store, device), others = Revision(store, other);
    const auto report = [&](std::size_t number, bool up, std::int64_t by) {
        EXPECT_EQ(store.services.ReportStatus({{device, tunnels[number].user, up, by}}), kDone);
        return List(store, device);
    };
    EXPECT_EQ(report(0, true, relay), "a:1000+ b:1001 ");
    EXPECT_EQ(report(1, true, 0), "a:1000+ b:1001+ ");
    EXPECT_EQ(report(1, false, relay + 1), "a:1000+ b:1001+ "); // it has moved since
    EXPECT_EQ(Revision(store, device), revision + 3);
    EXPECT_EQ(Revision(store, other), others);
    EXPECT_EQ(store.services.TunnelsOf(relay, tunnels), kDone);
    EXPECT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(store.services.TunnelsOf(relay + 1, tunnels), kDone);
    EXPECT_EQ(tunnels.size(), 0u);
    EXPECT_EQ(store.services.ReportRelayDown(relay), kDone);
    EXPECT_EQ(List(store, device), "a:1000 b:1001 ");
    EXPECT_EQ(Revision(store, device), revision + 4);
}

TEST_P(HubStore, GivesNamesToOneDeviceAtATime) {
    Store store;
    Open(store);
    const std::int64_t devices[] = {Key(store), Key(store, 2)};
    const std::tuple<char, int, const char*, int, StoreResult> kSteps[] = {
        {'k', 0, "home", 60, StoreResult::NotFound},
        {'m', 0, "home", 60, kDone},
        {'m', 1, "home", 60, StoreResult::Taken},
        {'k', 1, "home", 60, StoreResult::Taken},
        {'d', 1, "home", 0, StoreResult::NotFound},
        {'k', 0, "home", -1, kDone}, // it expires
        {'f', 0, "home", 0, StoreResult::NotFound},
        {'k', 0, "home", -1, kDone},
        {'m', 1, "home", 60, kDone},
        {'k', 0, "home", 60, StoreResult::Taken},
        {'m', 1, "new", 60, kDone},
        {'f', 1, "home", 0, StoreResult::NotFound},
        {'f', 1, "new", 0, kDone},
        {'d', 1, "new", 0, kDone}};
    for (const auto& [action, number, name, ttl, result] : kSteps) {
        const std::int64_t key = devices[number];
        Device found;
        const StoreResult got = action == 'm'   ? store.aliases.Map(name, key, seconds(ttl))
                                : action == 'k' ? store.aliases.Keep(name, key, seconds(ttl))
                                : action == 'd' ? store.aliases.Delete(name, key)
                                                : store.aliases.Find(name, found);
        EXPECT_EQ(got, result) << action << number << name << ttl;
    }
}

TEST_P(HubStore, KeepsAnyBytesAsText) {
    Store store;
    Open(store, 40);
    const std::int64_t device = Key(store);
    const std::string bad = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> kRows[] = {
        {"a'b\"\\%$1", "a'b\"\\%$1"},
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xff"
         "a",
         bad + "a"},
        {"\xc3", bad},
        {"\xc0\x80", bad + bad},
        {"\xed\xa0\x80", bad + bad + bad},
        {"\xf4\x90\x80\x80", bad + bad + bad + bad},
        {std::string("a\0b", 3), "a" + bad + "b"},
        {"\xe2\x82", bad + bad}};
    for (const auto& [name, kept] : kRows) {
        EXPECT_EQ(store.services.Update(device, {Service("a", name)}, {}, gone_), kDone) << kept;
        const int revision = Revision(store, device);
        EXPECT_EQ(store.services.Update(device, {Service("a", name)}, {}, gone_), kDone) << kept;
        EXPECT_EQ(Revision(store, device), revision) << kept;
        std::vector<TunnelRecord> tunnels;
        EXPECT_EQ(store.services.ListTunnels(device, tunnels), kDone);
        EXPECT_EQ(tunnels.at(0).name, kept);
    }
    TunnelRecord tunnel;
    EXPECT_EQ(store.services.FindTunnel("t\xff", tunnel), StoreResult::NotFound);
}

TEST_P(HubStore, GivesNoPortTwice) {
    constexpr int kDevices = 80, kServices = 250;
    Store stores[2];
    for (Store& store : stores) {
        Open(store, kDevices * kServices);
    }
    std::vector<std::int64_t> keys;
    for (int i = 0; i < kDevices; ++i) {
        keys.push_back(Key(stores[0], i));
    }
    std::atomic<int> next{0}, failures{0};
    const auto work = [&](Store& store) {
        for (int i = 0; (i = next++) < kDevices;) {
            std::vector<ServiceRecord> services;
            std::vector<TunnelKey> gone;
            for (int k = 0; k < kServices; ++k) {
                services.push_back(Service(std::to_string(k)));
                const bool isWhole = k % 25 == 24;
                failures += isWhole && store.services.Update(keys[static_cast<std::size_t>(i)],
                                                             services, {}, gone) != kDone;
            }
        }
    };
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(work, std::ref(stores[i % 2]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::cout << "[ measured ] ports: "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s\n";
    EXPECT_EQ(failures, 0);
    std::set<int> ports;
    for (const std::int64_t key : keys) {
        std::vector<TunnelRecord> tunnels;
        EXPECT_EQ(stores[1].services.ListTunnels(key, tunnels), kDone);
        for (const TunnelRecord& tunnel : tunnels) {
            ports.insert(tunnel.relayPort);
        }
    }
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kDevices * kServices));
    EXPECT_EQ(Add(stores[1], keys[0], "more"), StoreResult::Full);
}

TEST_P(HubStore, RefusesNewerTables) {
    std::string error;
    {
        Store store;
        Open(store);
    }
    if (IsServer()) {
        (void)Cluster().Run("UPDATE hub_schema SET version = 99", name_);
    } else {
        Sqlite(target_).Execute("PRAGMA user_version = 99");
    }
    EXPECT_FALSE(Store().Open(target_, error));
    EXPECT_EQ(error, std::string(IsServer() ? "--database" : "can't use " + target_) +
                         ": it was written by a newer version");
}

TEST_P(HubStore, OneOfManyMakesTheTables) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            std::string error;
            Store store;
            good += store.Open(target_, {1000, 1003, {}}, error) ? 1 : 0;
            EXPECT_EQ(error, "");
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good, 8);
    Store store;
    Open(store);
    const std::int64_t device = Key(store);
    for (const char* id : {"a", "b", "c", "d"}) {
        EXPECT_EQ(Add(store, device, id), kDone);
    }
    EXPECT_EQ(List(store, device), "a:1000 b:1001 c:1002 d:1003 ");
}

struct HubStoreFile : StoreTest {
    HubStoreFile() { UseFile(); }
};

/// What a hub of version 1 made.
constexpr char kVersion1[] = R"(
CREATE TABLE device(
    key INTEGER PRIMARY KEY, serial TEXT NOT NULL UNIQUE, token TEXT NOT NULL,
    server_id TEXT NOT NULL UNIQUE, mac TEXT NOT NULL, timezone TEXT NOT NULL,
    network TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL DEFAULT 1);
CREATE TABLE session(
    key INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL UNIQUE,
    device INTEGER NOT NULL REFERENCES device ON DELETE CASCADE);
CREATE INDEX session_device ON session(device);
CREATE TABLE service(
    device INTEGER NOT NULL REFERENCES device ON DELETE CASCADE, id TEXT NOT NULL,
    name TEXT NOT NULL, port INTEGER NOT NULL, external_port INTEGER NOT NULL,
    relay_port INTEGER NOT NULL UNIQUE, relay_user TEXT NOT NULL UNIQUE,
    relay_password TEXT NOT NULL, stale INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(device, id)) WITHOUT ROWID;
CREATE TABLE alias(
    name TEXT PRIMARY KEY, device INTEGER NOT NULL UNIQUE REFERENCES device ON DELETE CASCADE,
    expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX alias_expires ON alias(expires);
CREATE TABLE port_cursor(port INTEGER NOT NULL);
INSERT INTO port_cursor VALUES(1002);
PRAGMA user_version = 1;
INSERT INTO device VALUES(7, 'S1', 'x', 'id1', '', '', '', 5);
INSERT INTO session VALUES(3, 'hash1', 7);
INSERT INTO service VALUES(7, 'a', 'A', 80, -1, 1001, 'tuser', 'secret', 0);
INSERT INTO service VALUES(7, 'z', 'Z', 81, 82, 4000, 'tother', 'secret2', 0);
INSERT INTO alias VALUES('home', 7, unixepoch() + 60);
)";

TEST_F(HubStoreFile, BringsVersion1UpToDate) {
    {
        Sqlite former(target_);
        former.Execute("PRAGMA journal_mode = WAL");
        former.Execute(kVersion1);
    }
    for (int round = 0; round < 2; ++round) { // the second time it is of this version
        Store store;
        Open(store, 4);
        Device device;
        EXPECT_EQ(store.devices.FindSession("hash1", device), kDone);
        EXPECT_EQ(store.aliases.Find("home", device), kDone);
        EXPECT_EQ(device.key, 7);
        EXPECT_GT(Revision(store, 7), 5);
        TunnelRecord tunnel;
        EXPECT_EQ(store.services.FindTunnel("tother", tunnel), kDone);
        EXPECT_EQ(tunnel.password + std::to_string(tunnel.relayPort), "secret24000");
        EXPECT_EQ(Add(store, 7, "new"), kDone);
        EXPECT_EQ(List(store, 7), "a:1001 new:1003 z:4000 "); // the next one in turn
    }
    Store store;
    Open(store, 4);
    for (const char* id : {"b", "c"}) {
        EXPECT_EQ(Add(store, 7, id), kDone);
    }
    EXPECT_EQ(List(store, 7), "a:1001 b:1000 c:1002 new:1003 z:4000 ");
    EXPECT_EQ(Add(store, 7, "d"), StoreResult::Full);
}

struct HubStoreServer : StoreTest {
    HubStoreServer() { UseServer(); }
    std::string CountDevices() const { return Cluster().Run("SELECT count(*) FROM device", name_); }
};

TEST_F(HubStoreServer, RepeatsWhatWasCutOff) {
    StoreAccess access;
    access.Open(target_);
    int calls = 0;
    EXPECT_EQ(access.Write("test",
                           [&](Database& database) {
                               Query(database, "INSERT INTO device(serial, token, server_id, mac,"
                                               " timezone) VALUES('S', '', '', '', '')")
                                   .Run();
                               if (++calls == 1) {
                                   Cluster().Cut(name_);
                               }
                               Query(database, "SELECT 1").Run();
                               return kDone;
                           }),
              kDone);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(CountDevices(), "1");
}

TEST_F(HubStoreServer, LoserOfARaceSeesTheWinner) {
    Store winner;
    Open(winner);
    StoreAccess loser;
    loser.Open(target_);
    int calls = 0;
    EXPECT_EQ(loser.Write("test",
                          [&](Database& database) {
                              Query known(database, "SELECT 1 FROM device WHERE serial = 'S1'");
                              if (known.Next()) {
                                  return StoreResult::Refused;
                              }
                              if (++calls == 1) {
                                  (void)Key(winner);
                              }
                              Query(database, "INSERT INTO device(serial, token, server_id, mac,"
                                              " timezone) VALUES('S1', '', '', '', '')")
                                  .Run();
                              return kDone;
                          }),
              StoreResult::Refused);
    EXPECT_EQ(calls, 1);
}

TEST_F(HubStoreServer, ComesBackWithTheDatabase) {
    Store store;
    Open(store);
    const std::int64_t device = Key(store);
    EXPECT_EQ(Add(store, device, "a"), kDone);
    testing::internal::CaptureStderr();
    {
        Cluster().Kill();
        const auto start = Clock::now();
        Device other;
        for (int i = 0; i < 200; ++i) { // of which one per second tries
            EXPECT_EQ(store.devices.Register(IdentityOf(2), "hash", other), StoreResult::Fault);
        }
        EXPECT_LT(Clock::now() - start, seconds(2) * kSlow);
        Cluster().Start();
        EXPECT_TRUE(Within(seconds(3) * kSlow, [&] {
            return store.devices.Register(IdentityOf(2), "hash", other) == kDone;
        }));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(List(store, device), "a:1000 ");
    EXPECT_EQ(Count(log, "the database is away: "), 1u) << log;
    EXPECT_EQ(Count(log, "the database is back"), 1u) << log;
    EXPECT_EQ(Count(log, "\n"), 2u) << log;
}

TEST_F(HubStoreServer, LeavesAConnectionThatDoesNotAnswer) {
    Store store;
    Open(store);
    const pid_t backend = std::stoi(
        Cluster().Run("SELECT pid FROM pg_stat_activity WHERE datname = '" + name_ + "'"));
    kill(backend, SIGSTOP);
    const auto start = Clock::now();
    (void)Key(store);
    EXPECT_GT(Clock::now() - start, seconds(4));
    EXPECT_LT(Clock::now() - start, seconds(7) * kSlow);
    kill(backend, SIGCONT);
}

TEST_F(HubStoreServer, NeverShowsAPassword) {
    const std::pair<const char*, const char*> kRows[] = {
        {"postgresql://u:secret@/x?host=/nowhere", "connection to server"},
        {"postgresql://u:secret@127.0.0.1:1/x", "connection to server"},
        {"postgresql://u:secret@127.0.0.1:99999/x", "the port in this URL"},
        {"postgresql://u:my@secret@h/x", "write @ as %40"},
        {"postgresql://u:my/secret@h/x", "write @ as %40"},
        {"postgresql://u:secret", "the port in this URL"},
        {"postgresql://u:secret%zz@h/x", "can't be parsed"},
        {"postgres://u:%00secret@h/x", "can't be parsed"},
        {"postgres://u@h/x?password=secret&nonsense=1", "can't be parsed"},
        {"postgres://[::1:secret/x", "can't be parsed"}};
    for (const auto& [url, expected] : kRows) {
        std::string error;
        EXPECT_FALSE(Store().Open(url, error));
        EXPECT_EQ(error.find("--database: "), 0u) << error;
        EXPECT_NE(error.find(expected), error.npos) << url << " gave " << error;
        EXPECT_EQ(error.find("secret"), error.npos) << error;
        EXPECT_EQ(error.find('\n'), error.npos) << error;
    }
}

} // namespace
} // namespace ZARO::RelayHub
