#include "Libs/Linux/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
char s_root[Platform_MAX_PATH];
int s_rootRead;
char s_iface[32];
int s_ifaceRead;
int s_loopbackDiscovery = -1;  // -1 until read
char s_paths[8][Platform_MAX_PATH];
unsigned s_next;

void SetRootText(const char* root)
{
    s_rootRead = 1;
    if (!root || !*root || strcmp(root, "/") == 0) {
        s_root[0] = 0;
        return;
    }
    snprintf(s_root, sizeof(s_root), "%s", root);
    size_t n = strlen(s_root);
    while (n > 0 && s_root[n - 1] == '/') s_root[--n] = 0;
}
}  // namespace

void Platform_SetRoot(const char* root) { SetRootText(root); }

const char* Platform_Root()
{
    if (!s_rootRead) SetRootText(getenv("TULO_ROOT"));
    return s_root[0] ? s_root : "/";
}

int Platform_ResolvePath(const char* absolute, char* out, size_t size)
{
    if (!absolute || absolute[0] != '/' || !out || size == 0) return -1;
    Platform_Root();
    int n = snprintf(out, size, "%s%s", s_root, absolute);
    if (n < 0 || (size_t)n >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

const char* Platform_Path(const char* absolute)
{
    char* buf = s_paths[s_next++ % 8];
    if (Platform_ResolvePath(absolute, buf, Platform_MAX_PATH) != 0) buf[0] = 0;
    return buf;
}

void Platform_SetInterface(const char* name)
{
    s_ifaceRead = 1;
    snprintf(s_iface, sizeof(s_iface), "%s", name && *name ? name : "eth0");
}

const char* Platform_Interface()
{
    if (!s_ifaceRead) Platform_SetInterface(getenv("TULO_IFACE"));
    return s_iface;
}

void Platform_SetLoopbackDiscovery(int on) { s_loopbackDiscovery = on ? 1 : 0; }

int Platform_LoopbackDiscovery()
{
    if (s_loopbackDiscovery < 0) {
        const char* v = getenv("TULO_DISCOVERY");
        s_loopbackDiscovery = v && strcmp(v, "loopback") == 0 ? 1 : 0;
    }
    return s_loopbackDiscovery;
}
