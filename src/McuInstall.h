// McuInstall.h
// First-boot install of the I/O board's firmware from the image that ships with the unit, and
// the lookup of that image (also used by the factory reset and the board's firmware updater).
#pragma once
#include <cstdint>

struct Hardware;

inline constexpr const char* McuInstall_ROM_FOLDER = "/usr/lib/tulo/firmware";
inline constexpr const char* McuInstall_MARKER = "/etc/tulo/mcu-install";
enum { McuInstall_MAX_PATH = 512 };

enum McuInstall_State {
    McuInstall_Watching = 0,        // watching for the marker
    McuInstall_WaitModel = 1,       // waiting for the board's model
    McuInstall_EraseRequested = 2,
    McuInstall_Programming = 3,
    McuInstall_Done = 4,
};

// Once bound to a board with a firmware updater, the installer gives the updater the shipped
// image lookup and, when the marker is there, erases the board's application and programs the
// shipped image (the updater's automatic updates held meanwhile); the marker goes only once the
// board runs the image's version. Any failure leaves the marker for the next start.
void McuInstall_Initialize(Hardware* board);  // null: bound to the "Hardware" board in McuInstall_Work
void McuInstall_Work(uint64_t now);
Hardware* McuInstall_Board();                 // the bound board, null while none
int McuInstall_GetState();

// The shipped image for a board: 0 found; -1 no model name; -2 ROM folder unreadable; -3 no
// matching image; -4 the path does not fit. Names: "<model>_v<id>_<version>.qzf" or
// "<model>_v<id>_<channel>_<version>.qzf" (channel "beta" or "production"); an image tagged
// with the wanted channel wins over an untagged one, then the highest version. The path is the
// platform path ("/usr/lib/tulo/firmware/<name>"), resolved by whoever opens it.
int McuInstall_FindRomFile(const char* modelName, uint8_t modelId, uint8_t beta, char* pathOut, int pathSize,
                           uint32_t* versionOut);
// The same in the form of the updater's ROM lookup (user not used).
int McuInstall_RomLookup(void* user, const char* modelName, uint8_t modelId, uint8_t beta, char* pathOut,
                         uint32_t pathSize, uint32_t* versionOut);
