// tests/support/NetNamespace.h
// A network of its own for tests that send broadcasts or group datagrams, which on the host
// would leave through its real interfaces: the test process moves into a new network namespace
// (inside a new user namespace when it is not root) with loopback up and one veth pair,
// "tulo0" (10.77.0.1/24, the default route) and its peer "tulo1". The process stays there until
// it ends; every test of a test program runs in a process of its own under CTest.
#pragma once
#include <string>
#include <vector>

inline constexpr const char* NetNamespace_ADDRESS = "10.77.0.1";  // of tulo0

// "" once this process is inside (also on later calls), else why it could not get there.
std::string EnterPrivateNetwork();
// Runs the "ip" command of iproute2 with these arguments inside the namespace: true on exit 0.
bool RunIp(const std::vector<std::string>& args);
