// Libs/wrap_key.cpp
#include "Libs/wrap_key.h"

#include <cstdio>
#include <cstring>

#include "Libs/Encryption/ZEL_Encryption.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StringHelper.h"

static const char* const kTag = "wrapkey";
static const char* const kGlobalPath = "/etc/wrap.key";

// Reading and writing name the fallback file through this one function, so a key written to
// it is found again.
const char* wrap_key_GetDevicePath(const char* deviceIdText)
{
    snprintf(g_StringBuffer, sizeof g_StringBuffer, "%s.key", deviceIdText ? deviceIdText : "");
    return g_StringBuffer;
}

// The fallback file's name copied out of the shared buffer: false when it does not fit, as a cut
// name would be another file.
static bool DeviceFile(char (&device)[Platform_MAX_PATH], const char* deviceIdText)
{
    const char* name = wrap_key_GetDevicePath(deviceIdText);
    size_t length = strlen(name);
    if (length >= sizeof device)
        return false;
    memcpy(device, name, length + 1);
    return true;
}

static int ReadKeyFile(const char* path, uint8_t out[wrap_key_SIZE])
{
    FILE* file = nullptr;
    if (File_Open(&file, path, "rb") != 0) {
        NLOG_ERR(kTag, "Failed to open wrap key file \"%s\": %i", path, -3);
        return -3;
    }
    int size = File_GetSize(file);
    int result = 0;
    if (size != wrap_key_SIZE) {
        NLOG_ERR(kTag, "Invalid wrap key file size for \"%s\": %i", path, size);
        result = -2;
    } else if (File_Read(file, out, wrap_key_SIZE) != wrap_key_SIZE) {
        NLOG_ERR(kTag, "Failed to read wrap key file \"%s\": %i", path, -4);
        explicit_bzero(out, wrap_key_SIZE);
        result = -4;
    }
    File_Close(file);
    return result;
}

int wrap_key_read(const char* deviceIdText, uint8_t out[wrap_key_SIZE])
{
    char global[Platform_MAX_PATH];
    snprintf(global, sizeof global, "%s", Platform_Path(kGlobalPath));
    if (File_Exist(global))
        return ReadKeyFile(global, out);
    char device[Platform_MAX_PATH];
    if (deviceIdText && DeviceFile(device, deviceIdText) && File_Exist(device))
        return ReadKeyFile(device, out);
    return 1;
}

int wrap_key_write(const char* deviceIdText, const uint8_t key[wrap_key_SIZE])
{
    char global[Platform_MAX_PATH];
    snprintf(global, sizeof global, "%s", Platform_Path(kGlobalPath));
    if (File_Exist(global)) {
        NLOG_WRN(kTag, "WARNING: Found existing global wrap key file at \"%s\". Will not overwrite it!", global);
        return 1;
    }
    int r = File_WriteDurable(global, key, wrap_key_SIZE, File_MODE_PRIVATE);
    if (r == 0 || r == -6)
        return 0;
    if (r == -3) {
        NLOG_ERR(kTag, "Failed to write wrap key file \"%s\": %i", global, r);
        return -2;
    }
    NLOG_WRN(kTag,
             "Failed to create global wrap key file at \"%s\". Will attempt to create device-specific file "
             "instead. Error: %i",
             global, r);
    char device[Platform_MAX_PATH];
    if (!DeviceFile(device, deviceIdText) || !deviceIdText || !deviceIdText[0]) {
        NLOG_ERR(kTag, "Failed to create wrap key file \"%s\": %i", device, -1);
        return -1;
    }
    r = File_WriteDurable(device, key, wrap_key_SIZE, File_MODE_PRIVATE);
    if (r == 0 || r == -6)
        return 0;
    if (r == -3) {
        NLOG_ERR(kTag, "Failed to write wrap key file \"%s\": %i", device, r);
        return -2;
    }
    NLOG_ERR(kTag, "Failed to create wrap key file \"%s\": %i", device, r);
    return -1;
}

int wrap_key_generate(const char* deviceIdText, uint8_t out[wrap_key_SIZE])
{
    if (!out)
        return -1;
    if (wrap_key_read(deviceIdText, out) == 0)
        return 0;
    if (s_read_ZEL_ChosenRandomFunc(out, wrap_key_SIZE) != 0) {
        NLOG_ERR(kTag, "Failed to generate random wrap key: %i", -1);
        return -1;
    }
    return 1;
}
