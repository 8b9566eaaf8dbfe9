/// The program itself: command line, start, signals, sudden death, shortage of descriptors.
#include <sys/resource.h>

#include <future>
#include <list>

#include <gmock/gmock.h>

#include "hub/spread.h"
#include "tests/support/hub_kit.h"
#include "tests/support/temp_root.h"

namespace ZARO::RelayHub {
namespace {

std::string OutcomeOf(const std::string& options) {
    const TempRoot root;
    std::filesystem::create_directories(root.Dir() + "/foreign/lock");
    root.Write("/open", "postgresql://hub:sEcret@host/hub", 0644);
    root.Write("/broken", "postgresql://hub:sEcret@host:port/hub", 0600);
    return Outcome(Words(options, {ZARO_HUB}), root.Dir());
}

TEST(HubProgram, RefusesAWrongCommandLineInOneLine) {
    const std::pair<const char*, const char*> kRows[] = {
        {"", "2 .*--data is required"},
        {"--data x --frobnicate", "2 .*--frobnicate"},
        {"--data x --http-port 70000", "2 .*--http-port: expected a number"},
        {"--data x --relay-port ssh", "2 .*--relay-port: expected a number"},
        {"--data x --ports 300-200", "2 .*--ports: expected a range"},
        {"--data x --address localhost", "2 .*--address: expected an IP address"},
        {"--data x --host a,DNS:b", "2 .*--host: expected a host name"},
        {"--data x --admit all", "2 .*--admit: expected listed or open"},
        {"--data x --log-level 9", "2 .*--log-level: expected a number from 3 to 7"},
        {"--data x --roles control,rely", "2 .*--roles: expected one or more of control,alias"},
        {"--data x --roles control --http-port -1 --https-port -1", "2 .*--roles: control needs"},
        {"--data x --roles alias --https-port -1", "2 .*--roles: alias needs --https-port"},
        {"--data x --roles relay --relay-port -1", "2 .*--roles: relay needs --relay-port"},
        {"--data x --roles alias --relay-spare", "2 .*--relay-spare: needs the role relay"},
        {"--data x --relay-spare --relay-name r2", "2 .*--relay-name excludes --relay-spare"},
        {"--data x --relay-name r/2", "2 .*--relay-name: expected 1 to 63"},
        {"--data x --database mysql://hub:sEcret@host/hub", "2 .*--database: expected a URL"},
        {"--data x --database postgresql://hub:sEcret@host:70000/", "2 .*--database: expected"},
        {"--data x --database postgres://hub:my@sEcret@host/", "2 .*--database: .*write @ as %40"},
        {"--data x --database postgres://hub:sEcret@host/?tls=1", "2 .*--database: expected"},
        {"--data x --database password=sEcret", "2 .*--database: expected a URL"},
        {"--data x --database-fiel postgres://hub:sEcret@host/", "2 .*expected: .*--database-fiel"},
        {"--data x --host=postgres://hub:sEcret@host/", "2 .*--host: expected a host name"},
        {"--data x --database-file none", "2 .*--database-file: can't read none"},
        {"--data x --database-file open", "2 .*--database-file: open must .* closed to others"},
        {"--data x --database-file broken", "2 .*--database-file: expected a URL .* in broken"},
        {"--data x --database-file broken --database postgres://host/", "2 .*--database excludes"},
        {"--data x --database postgres://host/ --backup copy", "2 .*--backup: .*use pg_dump"},
        {"--data x --backup copy", "1 .*--backup: can't read x/hub.db"},
        {"--data /proc/none", "1 .*can't make /proc/none"},
        {"--data usr", "1 .*no hub's alone"},
        {"--data foreign", "1 .*no hub's alone"},
        {"--version", "0 zarorelay-hub "}};
    for (const auto& [options, pattern] : kRows) {
        const std::string outcome = OutcomeOf(options);
        EXPECT_THAT(outcome, testing::ContainsRegex(std::string("^") + pattern));
        EXPECT_EQ(outcome.find('\n'), outcome.size() - 1) << outcome;
        EXPECT_EQ(outcome.find("sEcret"), outcome.npos) << outcome;
    }
    EXPECT_THAT(OutcomeOf("--help"), testing::ContainsRegex("^0 .*\n.*--alias-ttl"));
}

TEST(HubProgram, LetsAFleetComeBackWithinAMinute) {
    const std::pair<std::int64_t, int> kRows[] = {
        {0, 0}, {499, 0}, {500, 2}, {10000, 34}, {1000000000000, 60}};
    for (const auto& [devices, seconds] : kRows) {
        EXPECT_EQ(SpreadFor(devices), seconds) << devices;
    }
}

TEST(HubProgram, RefusesASecondHub) {
    const HubProcess hub;
    EXPECT_THAT(OutcomeOf("--data " + hub.Data()), testing::ContainsRegex("^1 .*another hub"));
    EXPECT_THAT(OutcomeOf("--data x --relay-port " + std::to_string(hub.RelayPort())),
                testing::ContainsRegex("^1 .*Address already in use"));
}

TEST(HubProgram, ListensForItsRolesOnly) {
    const std::string any = " --http-port 0 --https-port 0 --relay-port 0";
    const std::pair<const char*, const char*> kRows[] = {
        {"control", "^control http:[^\n]*\ncontrol https:[^\n]*\n$"},
        {"alias", "^alias https:[^\n]*\n$"},
        {"relay", "^relay ssh:[^\n]*\n$"},
        {"relay,alias", "^alias https:[^\n]*\nrelay ssh:[^\n]*\n$"}};
    for (const auto& [roles, pattern] : kRows) {
        const TempRoot root;
        const std::string log = root.Path("/log");
        const Process hub(Words("--log-level 3 --data x --roles " + (roles + any), {ZARO_HUB}), log,
                          root.Dir());
        EXPECT_TRUE(WaitFor([&, &lines = pattern] {
            return testing::Value(ReadFile(log), testing::ContainsRegex(lines));
        })) << roles
            << " has " << ReadFile(log);
    }
}

TEST(HubProgram, HidesTheDatabasesPasswordFromProcessLists) {
    const TempRoot root;
    const Listener silent; // so the hub neither gets through nor ends at once
    const std::string url = "postgresql://hub:sEcret@127.0.0.1:" + std::to_string(silent.port);
    const Process hub(
        Words("--data x --relay-port -1 --http-port 0 --https-port 0 --database " + url,
              {ZARO_HUB}),
        root.Path("/log"), root.Dir());
    std::string line;
    EXPECT_TRUE(WaitFor([&] {
        line = ReadFile("/proc/" + std::to_string(hub.Pid()) + "/cmdline");
        return line.find("--database") != line.npos && line.find("sEcret") == line.npos;
    })) << line;
}

TEST(HubProgram, CopiesItsDatabaseWhileItRuns) {
    const HubProcess hub;
    HubProcess other; // takes over
    other.End();
    TestDevice device(hub, 1, "web,photo");
    const std::string copy = other.Data() + "/copy";
    const std::string backUp = "--data " + hub.Data() + " --backup ";
    EXPECT_EQ(OutcomeOf(backUp + copy), "0 ");
    EXPECT_THAT(OutcomeOf(backUp + copy), testing::ContainsRegex("^1 .*--backup: .*File exists"));
    EXPECT_THAT(OutcomeOf(backUp + "none/copy"), testing::ContainsRegex("^1 .*No such file"));
    struct stat status {};
    EXPECT_EQ(stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);

    fs::rename(copy, other.Data() + "/hub.db");
    for (const auto& file : fs::directory_iterator(other.Data())) {
        EXPECT_EQ(file.path().string().find("copy"), std::string::npos) << "left: " << file;
    }
    other.Start();
    TestDevice moved(other, 1);
    moved.cookie = device.cookie;
    EXPECT_EQ(moved.Tunnels()["photo"]["relay_pass"], device.Tunnels()["photo"]["relay_pass"]);
}

TEST(HubProgram, EndsInOrderWhileHoldingSessions) {
    const HubProcess hub;
    TestDevice device(hub, 1, "web");
    const TestTunnel tunnel(hub, device.Tunnels()["web"]);
    const Visitor idle(hub.HttpsPort()); // never speaks
    hub.End();
}

TEST(HubProgram, ShortageOfDescriptorsOnlyDelays) {
    const HubProcess hub;
    TestDevice device(hub, 1, "web");
    const Json::Value web = device.Tunnels()["web"];
    TestTunnel tunnel(hub, web);
    const Visitor served(web["relay_port"].asInt());
    const ssh_channel channel = tunnel.Accept();

    const pid_t pid = hub.Program().Pid();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    const rlimit low{10, before.rlim_max}; // poll() works, but all of them are taken
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
    std::list<Visitor> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.emplace_back(web["relay_port"].asInt());
    }
    const Visitor stranger(hub.RelayPort());
    EXPECT_TRUE(WaitFor([&] { return hub.Count("visitors of port") > 0; })) << hub.Log();
    ASSERT_TRUE(TestTunnel::Write(channel, "still here"));
    EXPECT_EQ(served.Read(10), "still here");

    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    for (const Visitor& visitor : waiting) {
        EXPECT_TRUE(tunnel.Serves(visitor));
    }
    EXPECT_EQ(stranger.Read(4), "SSH-") << "it waited, too";
}

} // namespace
} // namespace ZARO::RelayHub
