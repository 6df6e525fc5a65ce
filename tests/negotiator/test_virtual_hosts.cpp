// Two machines on one host: a daemon in each virtual host, on the same ports, finds
// the other by its configured ADDRESS and sees the peer under the other's name.
// ZV_TEST_LABEL_CONCURRENCY
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "../config/shmguard.h"
#include "child.h"
#include "munge_fixture.h"
#include "testsupport.h"
#include "virtual_hosts.h"

namespace {

using zvtest::Child;
using zvtest::readFile;
using zvtest::waitFor;

// Runs the configurator to its end, then starts one negotiator inside each virtual host, and has
// beta order a send to alpha through beta's control socket. Both ends are then checked: the reply
// on beta's control socket and the line alpha writes to its record file. The negotiators share one
// configuration and one port number, but each has a directory of its own for its control socket,
// record and output. The hosts must be added before their stanzas are written, and both
// negotiators must report ready before the send.
const std::string kBuild = ZV_BUILD_DIR;

std::string control(const std::string& path, const std::string& line) {
    return zvtest::controlSocket(path, line);
}

TEST(VirtualHosts, DaemonsInTwoHostsReachEachOtherByName) {
    zvtest::MungeDaemon munge{false};
    ZV_REQUIRE(munge.ok(), munge.error());
    zvtest::VirtualHosts hosts;
    ZV_REQUIRE(hosts.ok(), hosts.error());
    ASSERT_FALSE(hosts.add("alpha").empty()) << hosts.error();
    ASSERT_FALSE(hosts.add("beta").empty()) << hosts.error();

    zvtest::TempDir dir;
    // Its base goes into Zorv.cfg as a hex number, and the configurator and both negotiators get
    // that file through ZORV_CONFIG, so they agree on the keys. It is declared before cm and so is
    // destroyed after the negotiators' Child objects.
    zvtest::KeyRange keys;
    ::chmod(dir.path().c_str(), 0711);
    char base[32];
    std::snprintf(base, sizeof base, "0x%08x", keys.base);
    zvtest::writeFile(
        dir.file("Zorv.cfg"),
        std::string("ZorvUserid = root\nZorvConfig = Zorv_config\nZorvConfigShmKeyBase = ") + base + "\n");
    // Both use the same port: each host has its own.
    int port = zvtest::freePort();
    // Only alpha's stanza carries CENTRAL_MANAGER = true; beta's has no extra line.
    zvtest::writeFile(dir.file("Zorv_config"), "CENTRAL_MANAGER_PORT = " + std::to_string(port) + "\n" +
                                                   hosts.stanza("alpha", "CENTRAL_MANAGER = true\n") +
                                                   hosts.stanza("beta"));
    std::vector<std::string> env{munge.envEntry(), "ZORV_CONFIG=" + dir.file("Zorv.cfg"),
                                 "TSAN_OPTIONS=report_thread_leaks=0 halt_on_error=1"};
    {
        Child c({kBuild + "/configurator/Zorv_configurator"}, env, dir.file("configurator.out"));
        ASSERT_EQ(c.exitCode(), 0) << readFile(dir.file("configurator.out"));
    }
    std::unique_ptr<Child> cm[2];
    const char* names[2] = {"alpha", "beta"};
    for (int i = 0; i < 2; ++i) {
        std::string comm = dir.file(names[i]);
        ::mkdir(comm.c_str(), 0700);
        cm[i] =
            std::make_unique<Child>(hosts.inHost(names[i], {kBuild + "/platform/negotiator/Zorv_negotiator",
                                                            "-f", "-c", comm, "-o", comm + "/rec"}),
                                    env, comm + "/out");
    }
    // The send needs beta's control socket and alpha's listening port, so both must be up first.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(waitFor([&] {
            return readFile(dir.file(names[i]) + "/out").find("ready on port") != std::string::npos;
        })) << readFile(dir.file(names[i]) + "/out");

    // beta asks alpha, by name, for a reservation; alpha refuses it and names beta.
    std::string r =
        control(dir.file("beta") + "/negotiator.ctl", "send 123 alpha " + std::to_string(port) + " 3 1");
    EXPECT_EQ(r, "sent 123 answers=-2\n") << readFile(dir.file("beta") + "/out");
    EXPECT_NE(readFile(dir.file("alpha") + "/rec").find("123 MakeReservationCmd from beta refused"),
              std::string::npos)
        << readFile(dir.file("alpha") + "/out");
    // A failed ASSERT has already returned from the test, so this prints both outputs when an
    // EXPECT failed.
    if (HasFailure())
        for (const char* n : names) std::cerr << "---- " << n << "\n" << readFile(dir.file(n) + "/out");
}

}  // namespace
