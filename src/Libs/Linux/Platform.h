// Libs/Linux/Platform.h
// Where the unit's absolute platform paths ("/etc/tulo", "/mnt/Tulo", "/dev/ttyUSB4",
// "/sys/class/gpio", "/tmp/...", "/proc/net/route") really are. On the unit the root is "/";
// on a development machine and in tests every such path lies under a local folder.
#pragma once
#include <cstddef>

enum { Platform_MAX_PATH = 1024 };

// The root comes from the environment variable TULO_ROOT (unset: "/"), read on first use;
// it survives the restart by execv. Tests set it directly.
void        Platform_SetRoot(const char* root);  // null or "" or "/" = the real root
const char* Platform_Root();

// Resolves an absolute platform path under the root into out. 0, -1 not absolute or too long.
int Platform_ResolvePath(const char* absolute, char* out, size_t size);
// The same into one of eight rotating static buffers, valid until eight more calls; a path
// that cannot be resolved gives "" (which opens nothing).
const char* Platform_Path(const char* absolute);

// The network interface whose MAC address is the unit's identity: "eth0" on the unit,
// TULO_IFACE on a development machine.
void        Platform_SetInterface(const char* name);
const char* Platform_Interface();

// Discovery of devices on the local network (subnet sweeps, mDNS): on the unit every interface;
// TULO_DISCOVERY=loopback (read on first use; scripts/run sets it) keeps it to the loopback
// interface, so that a development machine never probes the networks it is attached to.
void Platform_SetLoopbackDiscovery(int on);
int  Platform_LoopbackDiscovery();  // 1 confined to loopback, else 0
