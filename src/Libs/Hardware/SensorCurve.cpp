// Libs/Hardware/SensorCurve.cpp
#include "Libs/Hardware/SensorCurve.h"

#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "SensorCurve";

struct Registry {
    SensorCurve curves[SensorCurve_REGISTRY_SIZE];
    int count;
    char failed[SensorCurve_REGISTRY_SIZE][SensorCurve_MAX_NAME + 1];
    int failedCount;
};
Registry g_registry;

void CopyText(char* out, size_t size, const char* text) {
    snprintf(out, size, "%s", text ? text : "");
}

bool CurvePath(const char* name, char* out, size_t size) {
    int n = snprintf(out, size, "%s/%s.json", SensorCurve_FOLDER, name);
    return n > 0 && (size_t)n < size;
}

void ForgetFailed() { g_registry.failedCount = 0; }

int FindCached(const char* name) {
    for (int i = 0; i < g_registry.count; i++)
        if (strcmp(g_registry.curves[i].name, name) == 0) return i;
    return -1;
}

}  // namespace

int SensorCurve_NameIsSafe(const char* name) {
    if (!name || !name[0] || strlen(name) > SensorCurve_MAX_NAME) return 0;
    return Folder_IsSafeName(name) ? 1 : 0;
}

void SensorCurve_Free(SensorCurve* curve) {
    if (!curve) return;
    WAllocator_Free(curve->values);
    memset(curve, 0, sizeof(*curve));
}

int SensorCurve_Parse(const json_t* object, const char* name, SensorCurve* out) {
    memset(out, 0, sizeof(*out));
    const json_t* start = json_object_get(object, "start");
    const json_t* step = json_object_get(object, "step");
    const json_t* values = json_object_get(object, "values");
    if (!json_is_number(start) || !json_is_number(step) || !json_is_array(values)) {
        NLOG_ERR(kTag, "SensorCurve: '%s' missing/invalid start/step/values", name ? name : "(null)");
        return -2;
    }
    size_t n = json_array_size(values);
    if (n < 2 || n > SensorCurve_MAX_VALUES) {
        NLOG_ERR(kTag, "SensorCurve: '%s' has invalid value count %zu", name ? name : "(null)", n);
        return -3;
    }
    float* table = (float*)WAllocator_Alloc((int32_t)(n * sizeof(float)));
    if (!table) return -4;
    for (size_t i = 0; i < n; i++) {
        const json_t* v = json_array_get(values, i);
        table[i] = json_is_number(v) ? (float)json_number_value(v) : 0.0f;
    }
    out->values = table;
    out->count = (uint16_t)n;
    out->start = (float)json_number_value(start);
    out->step = (float)json_number_value(step);
    CopyText(out->name, sizeof(out->name), name);
    const json_t* m = json_object_get(object, "measurement");
    CopyText(out->measurement, sizeof(out->measurement), json_is_string(m) ? json_string_value(m) : "Ohm");
    return 0;
}

int SensorCurve_LoadByName(const char* name, SensorCurve* out) {
    char path[64];
    if (!SensorCurve_NameIsSafe(name) || !CurvePath(name, path, sizeof(path))) return -1;
    json_error_t error;
    json_t* object = jansson_load_file(path, 0, &error);
    if (!object) {
        NLOG_WRN(kTag, "SensorCurve: load %s failed: %s", path, error.text);
        return -1;
    }
    int r = SensorCurve_Parse(object, name, out);
    json_decref(object);
    return r;
}

SensorCurve* SensorCurve_GetByName(const char* name) {
    if (!SensorCurve_NameIsSafe(name)) return nullptr;
    int i = FindCached(name);
    if (i >= 0) return &g_registry.curves[i];
    for (int k = 0; k < g_registry.failedCount; k++)
        if (strcmp(g_registry.failed[k], name) == 0) return nullptr;
    if (g_registry.count >= SensorCurve_REGISTRY_SIZE) {
        NLOG_WRN(kTag, "SensorCurve: registry full (%d), cannot load '%s'", SensorCurve_REGISTRY_SIZE, name);
        return nullptr;
    }
    SensorCurve* slot = &g_registry.curves[g_registry.count];
    if (SensorCurve_LoadByName(name, slot) == 0) {
        g_registry.count++;
        return slot;
    }
    SensorCurve_Free(slot);
    if (g_registry.failedCount < SensorCurve_REGISTRY_SIZE)
        CopyText(g_registry.failed[g_registry.failedCount++], SensorCurve_MAX_NAME + 1, name);
    return nullptr;
}

float SensorCurve_Lookup(const SensorCurve* curve, float raw) {
    if (!curve || !curve->values || curve->count < 2) return raw;
    const int n = curve->count;
    const float* v = curve->values;
    const float first = v[0], last = v[n - 1];
    const float end = curve->start + (float)(n - 1) * curve->step;
    if (first > last) {
        if (raw >= first) return curve->start;
        if (raw <= last) return end;
    } else {
        if (raw <= first) return curve->start;
        if (raw >= last) return end;
    }
    for (int i = 0; i + 1 < n; i++) {
        float lo = v[i] < v[i + 1] ? v[i] : v[i + 1];
        float hi = v[i] < v[i + 1] ? v[i + 1] : v[i];
        if (raw < lo || raw > hi) continue;
        float base = curve->start + (float)i * curve->step;
        if (v[i + 1] == v[i]) return base;
        return base + curve->step * (raw - v[i]) / (v[i + 1] - v[i]);
    }
    return end;
}

int SensorCurve_Install(const char* name, json_t* curve) {
    if (!SensorCurve_NameIsSafe(name)) {
        NLOG_ERR(kTag, "SensorCurve_Install: unsafe name '%s'", name ? name : "(null)");
        return -1;
    }
    if (!json_is_object(curve)) {
        NLOG_ERR(kTag, "SensorCurve_Install: '%s' curve is not an object", name);
        return -2;
    }
    SensorCurve parsed;
    int r = SensorCurve_Parse(curve, name, &parsed);
    if (r != 0) {
        SensorCurve_Free(&parsed);
        NLOG_ERR(kTag, "SensorCurve_Install: '%s' failed validation (%d)", name, r);
        return -3;
    }
    char path[64];
    CurvePath(name, path, sizeof(path));
    // The curve is data the unit keeps: through ".tmp", sync and rename, never a cut file.
    char* text = json_dumps(curve, JSON_INDENT(2));
    int written = -1;
    if (text && Folder_Create(SensorCurve_FOLDER) >= 0)
        written = File_WriteDurable(path, text, (int)strlen(text), File_MODE_PUBLIC);
    WAllocator_Free(text);
    if (written != 0) {
        SensorCurve_Free(&parsed);
        NLOG_ERR(kTag, "SensorCurve_Install: write %s failed", path);
        return -4;
    }
    int i = FindCached(name);
    if (i >= 0) {
        SensorCurve_Free(&g_registry.curves[i]);
        g_registry.curves[i] = parsed;
    } else {
        SensorCurve_Free(&parsed);
    }
    ForgetFailed();
    return 0;
}

int SensorCurve_Delete(const char* name) {
    if (!SensorCurve_NameIsSafe(name)) {
        NLOG_ERR(kTag, "SensorCurve_Delete: unsafe name '%s'", name ? name : "(null)");
        return -1;
    }
    char path[64];
    CurvePath(name, path, sizeof(path));
    if (File_Remove(path) != 0) {
        NLOG_WRN(kTag, "SensorCurve_Delete: remove %s failed", path);
        return -2;
    }
    int i = FindCached(name);
    if (i >= 0) {
        SensorCurve_Free(&g_registry.curves[i]);
        for (int k = i; k + 1 < g_registry.count; k++) g_registry.curves[k] = g_registry.curves[k + 1];
        g_registry.count--;
        memset(&g_registry.curves[g_registry.count], 0, sizeof(SensorCurve));
    }
    ForgetFailed();
    return 0;
}

static bool s_toldNoFolder;

json_t* SensorCurve_ListJSON() {
    ForgetFailed();
    json_t* list = json_array();
    if (!list) return nullptr;
    Folder folder;
    if (Folder_Open(&folder, SensorCurve_FOLDER) != 0) {
        // Said once until the folder appears: every listing would repeat it.
        if (!s_toldNoFolder)
            NLOG_WRN(kTag, "SensorCurve: directory '%s' not found (no sensor curves installed: none to list)",
                     SensorCurve_FOLDER);
        s_toldNoFolder = true;
        return list;
    }
    s_toldNoFolder = false;
    FolderItem item;
    for (; Folder_HasNext(&folder); Folder_Next(&folder)) {
        if (Folder_ReadItem(&folder, &item) != 0 || item.isDirectory) continue;
        size_t len = strlen(item.name);
        if (len <= 5 || strcmp(item.name + len - 5, ".json") != 0) continue;
        json_error_t error;
        json_t* object = jansson_load_file(item.relativePath, 0, &error);
        if (!object) {
            NLOG_WRN(kTag, "SensorCurve: list skip %s: %s", item.relativePath, error.text);
            continue;
        }
        char shortName[SensorCurve_MAX_NAME + 1];
        size_t keep = len - 5 < (size_t)SensorCurve_MAX_NAME ? len - 5 : (size_t)SensorCurve_MAX_NAME;
        memcpy(shortName, item.name, keep);
        shortName[keep] = 0;
        const json_t* display = json_object_get(object, "name");
        const json_t* m = json_object_get(object, "measurement");
        json_array_append_new(list, json_pack("{s:s, s:s, s:s}", "name", shortName, "display",
                                              json_is_string(display) ? json_string_value(display) : shortName,
                                              "measurement", json_is_string(m) ? json_string_value(m) : "Ohm"));
        json_decref(object);
    }
    Folder_Close(&folder);
    return list;
}

void SensorCurve_Dispose() {
    for (int i = 0; i < g_registry.count; i++) SensorCurve_Free(&g_registry.curves[i]);
    g_registry.count = 0;
    ForgetFailed();
}
