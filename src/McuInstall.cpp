#include "McuInstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"

namespace {

constexpr const char* kTag = "McuInstall";

struct RomName {
    char model[64];
    unsigned modelId;
    char channel[16];  // "" untagged
    unsigned version;
};

// Plain decimal digits that fit 32 bits: no sign, no spaces, no wrap-around.
bool ReadNumber(const char*& p, unsigned* out)
{
    uint64_t value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + unsigned(*p - '0');
        if (++digits > 10 || value > 0xFFFFFFFFull) return false;
    }
    *out = unsigned(value);
    return digits > 0;
}

// Only names of exactly the two forms "<model>_v<id>_<version>.qzf" and
// "<model>_v<id>_<channel>_<version>.qzf"; everything else (other extensions, version 0, model
// id 0 or above 255, signs, trailing text) is no image.
bool ParseRomName(const char* name, RomName* out)
{
    const char* v = strstr(name, "_v");
    if (!v || v == name || size_t(v - name) > 63) return false;
    memcpy(out->model, name, size_t(v - name));
    out->model[v - name] = 0;
    const char* p = v + 2;
    unsigned id = 0, version = 0;
    if (!ReadNumber(p, &id) || *p++ != '_') return false;
    out->channel[0] = 0;
    if (*p >= 'a' && *p <= 'z') {
        size_t n = 0;
        while (p[n] >= 'a' && p[n] <= 'z') n++;
        if (n >= sizeof out->channel || p[n] != '_') return false;
        memcpy(out->channel, p, n);
        out->channel[n] = 0;
        p += n + 1;
    }
    if (!ReadNumber(p, &version) || strcmp(p, ".qzf") != 0) return false;
    if (id < 1 || id > 255 || version == 0) return false;
    out->modelId = id;
    out->version = version;
    return true;
}

enum {
    kMarkerCheckMs = 60000,
    kModelWaitMs = 300000,
    kEraseWaitMs = 30000,
    kProgramWaitMs = 900000,
    kHeartbeatFreshMs = 10001,
    kMaxAttempts = 3,
};

struct InstallRecord {
    int state;
    Hardware* board;
    char romFolder[256];
    char markerPath[256];
    uint64_t nextMarkerCheck;
    uint64_t deadline;
    uint8_t givenUp;
    int programmingAttempts, eraseAttempts;
    uint8_t seenBusy, started;
    uint8_t bound;
    uint64_t installStart;
    char romPath[McuInstall_MAX_PATH];
    uint32_t romVersion;
    uint8_t followsGlobal;  // bound to whatever board record "Hardware" has made
};
InstallRecord s_Install;

const char* Channel(const VarnelBootloader_HWInfo& id) { return id.hwBeta == 1 ? "beta" : "production"; }

void McuInstall_Bind(Hardware* board)
{
    s_Install.board = board;
    s_Install.bound = 0;
    if (!board || !board->client) return;
    VarnelBootloaderClient_SetRomLookup(board->client, McuInstall_RomLookup, nullptr);
    s_Install.bound = 1;
    // A board record made anew while an install runs gets the install's hold too.
    if (s_Install.state >= McuInstall_WaitModel && s_Install.state <= McuInstall_Programming)
        VarnelBootloaderClient_HoldUpdates(board->client, 1);
}

void McuInstall_GiveUp(const char* reason)
{
    NLOG_ERR(kTag, "first-boot MCU install: %s; the marker %s stays, retried on the next boot", reason,
             s_Install.markerPath);
    VarnelBootloaderClient_HoldUpdates(s_Install.board->client, 0);
    s_Install.givenUp = 1;
    s_Install.state = McuInstall_Watching;
}

void McuInstall_Dispatch(uint64_t now)
{
    VarnelBootloaderClient* client = s_Install.board->client;
    if (s_Install.board->identity.mode != VarnelBootloader_Mode_Bootloader) {
        if (s_Install.eraseAttempts >= kMaxAttempts)
            return McuInstall_GiveUp("the MCU application never reported the bootloader after Erase");
        s_Install.eraseAttempts++;
        s_Install.state = McuInstall_EraseRequested;
        s_Install.deadline = now + kEraseWaitMs;
        int r = VarnelBootloaderClient_EraseApp(client);
        // Not fatal: the erase step's deadline dispatches again.
        if (r != 0) NLOG_WRN(kTag, "first-boot MCU install: EraseApp refused (%i)", r);
        return;
    }
    if (s_Install.programmingAttempts >= kMaxAttempts) return McuInstall_GiveUp("programming failed repeatedly");
    s_Install.state = McuInstall_Programming;
    s_Install.deadline = now + kProgramWaitMs;
    s_Install.started = 0;
    s_Install.seenBusy = 0;
}

bool BoardReady(const Hardware* board, uint64_t now)
{
    const VarnelBootloader_HWInfo& id = board->identity;
    if (!id.modelName[0]) return false;
    if (id.mode == VarnelBootloader_Mode_Application) return board->peerOnline != 0;
    const uint64_t heard = board->client->lastHeartbeat;
    return id.mode == VarnelBootloader_Mode_Bootloader && heard != 0 && now >= heard &&
           now - heard < kHeartbeatFreshMs;
}

void WatchMarker(uint64_t now)
{
    if (s_Install.givenUp || now < s_Install.nextMarkerCheck) return;
    s_Install.nextMarkerCheck = now + kMarkerCheckMs;
    if (File_Exist(Platform_Path(s_Install.markerPath)) != 1) return;
    NLOG_WRN(kTag, "first-boot MCU install requested (%s), waiting for the MCU", s_Install.markerPath);
    VarnelBootloaderClient_HoldUpdates(s_Install.board->client, 1);
    s_Install.state = McuInstall_WaitModel;
    s_Install.deadline = now + kModelWaitMs;
    s_Install.installStart = now;
    s_Install.programmingAttempts = 0;
    s_Install.eraseAttempts = 0;
}

void WaitModel(uint64_t now)
{
    Hardware* board = s_Install.board;
    if (!BoardReady(board, now)) {
        if (now >= s_Install.deadline) McuInstall_GiveUp("the MCU never reported its model");
        return;
    }
    const VarnelBootloader_HWInfo& id = board->identity;
    if (McuInstall_FindRomFile(id.modelName, id.modelID, id.hwBeta, s_Install.romPath, sizeof s_Install.romPath,
                               &s_Install.romVersion) != 0) {
        NLOG_ERR(kTag, "first-boot MCU install: no ROM firmware for %s v%u (%s) in %s", id.modelName,
                 unsigned(id.modelID), Channel(id), s_Install.romFolder);
        return McuInstall_GiveUp("no ROM firmware for this model");
    }
    VarnelBootloaderClient_HoldUpdates(board->client, 1);
    McuInstall_Dispatch(now);
}

void Program(uint64_t now)
{
    Hardware* board = s_Install.board;
    VarnelBootloaderClient* client = board->client;
    const uint32_t state = client->state;
    const bool idle = state == VarnelBootloaderClient_State_Idle;
    if (!s_Install.started) {
        if (idle || state == VarnelBootloaderClient_State_ERRORWAIT) {
            s_Install.programmingAttempts++;
            int r = VarnelBootloaderClient_StartUpdateFromFile(client, s_Install.romPath, s_Install.romVersion);
            if (r != 0) NLOG_WRN(kTag, "first-boot MCU install: StartUpdateFromFile refused (%i)", r);
            s_Install.started = 1;
        } else if (now >= s_Install.deadline) {
            NLOG_WRN(kTag, "first-boot MCU install: the bootloader client never became idle");
            McuInstall_GiveUp("bootloader client busy");
        }
        return;
    }
    if (VarnelBootloaderClient_OwnsLink(client)) s_Install.seenBusy = 1;
    const VarnelBootloader_HWInfo& id = board->identity;
    const bool application = id.mode == VarnelBootloader_Mode_Application;
    if (s_Install.seenBusy && application && id.fwVersion == s_Install.romVersion) {
        if (unlink(Platform_Path(s_Install.markerPath)) != 0 && errno != ENOENT)
            NLOG_WRN(kTag, "first-boot MCU install: cannot remove %s", s_Install.markerPath);
        VarnelBootloaderClient_HoldUpdates(client, 0);
        NLOG_WRN(kTag, "first-boot MCU install DONE: %s running (%u), %u s", id.modelName, unsigned(id.fwVersion),
                 unsigned((now - s_Install.installStart) / 1000));
        s_Install.state = McuInstall_Done;
        return;
    }
    const bool failed = state == VarnelBootloaderClient_State_ERROR || state == VarnelBootloaderClient_State_ERRORWAIT ||
                        state == VarnelBootloaderClient_State_SPRCHALT || (idle && !s_Install.seenBusy) ||
                        (idle && application && id.fwVersion != s_Install.romVersion);
    if (failed) {
        NLOG_WRN(kTag, "first-boot MCU install: programming did not complete (client %s, error %i)",
                 VarnelBootloaderClient_StateName(state), int(client->error));
        return McuInstall_Dispatch(now);
    }
    if (now >= s_Install.deadline) {
        NLOG_WRN(kTag, "first-boot MCU install: programming timed out");
        McuInstall_Dispatch(now);
    }
}

}  // namespace

void McuInstall_Initialize(Hardware* board)
{
    s_Install = {};
    snprintf(s_Install.romFolder, sizeof s_Install.romFolder, "%s", McuInstall_ROM_FOLDER);
    snprintf(s_Install.markerPath, sizeof s_Install.markerPath, "%s", McuInstall_MARKER);
    s_Install.followsGlobal = !board || board == g_Hardware;
    McuInstall_Bind(board);
}

Hardware* McuInstall_Board() { return s_Install.board; }

int McuInstall_GetState() { return s_Install.state; }

void McuInstall_Work(uint64_t now)
{
    // A board record disposed by a stop of "Hardware" is replaced by the next one it makes.
    if (s_Install.followsGlobal && s_Install.board != g_Hardware) McuInstall_Bind(g_Hardware);
    Hardware* board = s_Install.board;
    if (!board || !board->client) return;
    if (!s_Install.bound) McuInstall_Bind(board);
    switch (s_Install.state) {
    case McuInstall_Watching:
        return WatchMarker(now);
    case McuInstall_WaitModel:
        return WaitModel(now);
    case McuInstall_EraseRequested:
        if (board->identity.mode == VarnelBootloader_Mode_Bootloader) return McuInstall_Dispatch(now);
        if (now >= s_Install.deadline) {
            NLOG_WRN(kTag, "first-boot MCU install: no bootloader-mode heartbeat within %u s of Erase",
                     unsigned(kEraseWaitMs / 1000));
            McuInstall_Dispatch(now);
        }
        return;
    case McuInstall_Programming:
        return Program(now);
    default:
        return;
    }
}

int McuInstall_FindRomFile(const char* modelName, uint8_t modelId, uint8_t beta, char* pathOut, int pathSize,
                           uint32_t* versionOut)
{
    if (!modelName || !*modelName) return -1;
    const char* folderPath = Platform_Path(McuInstall_ROM_FOLDER);
    Folder folder;
    if (Folder_Open(&folder, folderPath) != 0) return -2;
    const char* wanted = beta == 1 ? "beta" : "production";
    int count = 0, bestScore = -1;
    unsigned bestVersion = 0;
    char best[Folder_MAX_NAME + 1] = "";
    while (Folder_HasNext(&folder)) {
        FolderItem item;
        RomName rom;
        if (Folder_ReadItem(&folder, &item) == 0 && ParseRomName(item.name, &rom) && strcmp(rom.model, modelName) == 0 &&
            rom.modelId == modelId && (!rom.channel[0] || strcmp(rom.channel, wanted) == 0)) {
            count++;
            int score = rom.channel[0] ? 2 : 0;
            if (score > bestScore || (score == bestScore && rom.version > bestVersion)) {
                bestScore = score;
                bestVersion = rom.version;
                snprintf(best, sizeof best, "%s", item.name);
            }
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    if (count == 0) return -3;
    if (count > 1)
        NLOG_WRN(kTag, "%i ROM firmware files for %s v%u (%s) in %s (image build error), using %s", count, modelName,
                 unsigned(modelId), wanted, McuInstall_ROM_FOLDER, best);
    if (pathOut) {
        // A platform path, as the updater opens it (and as it is on the unit).
        int n = snprintf(pathOut, size_t(pathSize), "%s/%s", McuInstall_ROM_FOLDER, best);
        if (n < 0 || n >= pathSize) return -4;
    }
    if (versionOut) *versionOut = bestVersion;
    return 0;
}

int McuInstall_RomLookup(void* user, const char* modelName, uint8_t modelId, uint8_t beta, char* pathOut,
                         uint32_t pathSize, uint32_t* versionOut)
{
    (void)user;
    if (pathSize > uint32_t(INT32_MAX)) pathSize = uint32_t(INT32_MAX);
    return McuInstall_FindRomFile(modelName, modelId, beta, pathOut, int(pathSize), versionOut);
}
