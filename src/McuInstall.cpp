#include "McuInstall.h"

#include <cstdio>
#include <cstring>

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

// Only names of exactly the two forms; everything else (other extensions, version 0, model
// id 0 or above 255, trailing text) is no image.
bool ParseRomName(const char* name, RomName* out)
{
    const char* v = strstr(name, "_v");
    if (!v || v == name || size_t(v - name) > 63) return false;
    memcpy(out->model, name, size_t(v - name));
    out->model[v - name] = 0;
    unsigned id = 0, version = 0;
    char extension[8] = "", channel[16] = "";
    int used = 0;
    out->channel[0] = 0;
    if (sscanf(v, "_v%u_%15[a-z]_%u%7s%n", &id, channel, &version, extension, &used) == 4 && v[used] == 0) {
        snprintf(out->channel, sizeof out->channel, "%s", channel);
    } else if (sscanf(v, "_v%u_%u%7s%n", &id, &version, extension, &used) != 3 || v[used] != 0) {
        return false;
    }
    // sscanf's %u takes a sign; the digits must be plain.
    for (const char* p = v + 2; *p && *p != '.'; p++)
        if (*p == '-' || *p == '+' || *p == ' ') return false;
    if (id < 1 || id > 255 || version == 0 || strcmp(extension, ".qzf") != 0) return false;
    out->modelId = id;
    out->version = version;
    return true;
}

Hardware* s_Board = nullptr;

}  // namespace

void McuInstall_Initialize(Hardware* board) { s_Board = board; }

Hardware* McuInstall_Board() { return s_Board; }

void McuInstall_Work(uint64_t now)
{
    (void)now;
    if (!s_Board) s_Board = g_Hardware;
    // A board record disposed by a stop of "Hardware" is replaced by the next one it makes.
    if (s_Board && s_Board != g_Hardware) s_Board = g_Hardware;
    // Programming the board needs its firmware updater (Hardware.client), which this build
    // does not have: the marker stays and is looked at by a build that has one.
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
        int n = snprintf(pathOut, size_t(pathSize), "%s/%s", folderPath, best);
        if (n < 0 || n >= pathSize) return -4;
    }
    if (versionOut) *versionOut = bestVersion;
    return 0;
}

int McuInstall_RomLookup(void* user, const char* modelName, uint8_t modelId, uint8_t beta, char* pathOut,
                         int pathSize, uint32_t* versionOut)
{
    (void)user;
    return McuInstall_FindRomFile(modelName, modelId, beta, pathOut, pathSize, versionOut);
}
