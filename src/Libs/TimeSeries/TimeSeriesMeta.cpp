#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

namespace {
constexpr const char* kTag = "TimeSeriesMeta";
constexpr const char* kFolder = "TS";
constexpr size_t kPathSize = 64;  // "TS/" + 36 + ".json.tmp" and room

// The file of a series, named from the canonical text of the parsed uuid: a text that is not
// exactly a uuid never becomes part of a path. false for a null, empty or malformed text.
bool MetaPath(const char* uuidText, char* path)
{
    if (!uuidText || !*uuidText || !uuid_Validate(uuidText)) return false;
    uuid id;
    if (uuid_Parse(&id, uuidText) != 0) return false;
    snprintf(path, kPathSize, "%s/%s.json", kFolder, id.text);
    return true;
}

enum LoadResult { kLoaded = 0, kNoFile = 1, kUnreadable = -2 };

// The metadata object. A file that does not parse is logged; one whose top level is no object
// counts as unreadable as well, so that Set operations start from an empty object.
LoadResult Load(const char* path, const char* uuidText, json_t** out, const char* getCaller = nullptr)
{
    *out = nullptr;
    if (!File_Exist(path)) return kNoFile;
    json_error_t error;
    json_t* root = jansson_load_file(path, 0, &error);
    if (!root) {
        if (getCaller)
            NLOG_ERR(kTag, "%s(%s): load failed: %s", getCaller, uuidText, error.text);
        else
            NLOG_ERR(kTag, "TimeSeriesMeta load(%s): %s", uuidText, error.text);
        return kUnreadable;
    }
    if (!json_is_object(root)) {
        json_decref(root);
        return kUnreadable;
    }
    *out = root;
    return kLoaded;
}

// The file's object, or a new empty one when there is none or it is damaged.
json_t* LoadOrNew(const char* path, const char* uuidText)
{
    json_t* root = nullptr;
    if (Load(path, uuidText, &root) == kLoaded) return root;
    return json_object();
}

// Through ".tmp", sync, rename and a sync of the folder: a rename that reaches the card before
// the bytes it names leaves an empty file after a power cut, and the series is no longer listed.
int WriteObject(const char* path, const char* uuidText, json_t* root)
{
    if (Folder_Create(kFolder) < 0) return -2;
    int rc = jansson_dump_file_durable(root, path, JSON_INDENT(4) | JSON_ENCODE_ANY, File_MODE_PUBLIC);
    if (rc == -7) rc = -3;
    if (rc == -5) {
        NLOG_ERR(kTag, "TimeSeriesMeta_WriteObject(%s): rename failed", uuidText);
        return -5;
    }
    // -6: the new file is in place, only its folder's sync failed (logged).
    if (rc != 0 && rc != -6) {
        NLOG_ERR(kTag, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", uuidText, rc);
        return -4;
    }
    return 0;
}

void SetOrRemove(json_t* root, const char* key, const char* text)
{
    if (text && *text)
        json_object_set_new(root, key, json_string(text));
    else
        json_object_del(root, key);
}

char* CopyString(json_t* root, const char* key)
{
    const char* text = json_string_value(json_object_get(root, key));
    return text ? strdup_(text) : nullptr;
}

// Removes one key; the rest is written back, or the file deleted when nothing is left.
int ClearKey(const char* uuidText, const char* key)
{
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = nullptr;
    if (Load(path, uuidText, &root) != kLoaded) return 1;
    if (!json_object_get(root, key)) {
        json_decref(root);
        return 1;
    }
    json_object_del(root, key);
    int rc = 0;
    if (json_object_size(root) == 0)
        rc = TimeSeriesMeta_Delete(uuidText) < 0 ? -2 : 0;
    else
        rc = WriteObject(path, uuidText, root);
    json_decref(root);
    return rc;
}
}  // namespace

int TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description)
{
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = LoadOrNew(path, uuidText);
    if (!root) return -3;
    SetOrRemove(root, "name", name);
    SetOrRemove(root, "description", description);
    int rc = WriteObject(path, uuidText, root);
    json_decref(root);
    return rc;
}

int TimeSeriesMeta_Get(const char* uuidText, char** name, char** description)
{
    if (name) *name = nullptr;
    if (description) *description = nullptr;
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = nullptr;
    LoadResult loaded = Load(path, uuidText, &root, "TimeSeriesMeta_Get");
    if (loaded == kNoFile) return 1;
    if (loaded != kLoaded) return -2;
    if (name) *name = CopyString(root, "name");
    if (description) *description = CopyString(root, "description");
    json_decref(root);
    return 0;
}

int TimeSeriesMeta_Delete(const char* uuidText)
{
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    if (!File_Exist(path)) return 1;
    if (File_Remove(path) != 0) {
        NLOG_ERR(kTag, "TimeSeriesMeta_Delete(%s): remove failed", uuidText);
        return -2;
    }
    return 0;
}

int TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y)
{
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = LoadOrNew(path, uuidText);
    json_t* insights = json_object();
    if (!root || !insights || json_object_set_new(insights, "x", json_real(x)) != 0 ||
        json_object_set_new(insights, "y", json_real(y)) != 0) {
        json_decref(root);
        json_decref(insights);
        return -3;
    }
    json_object_set_new(root, "insights", insights);
    int rc = WriteObject(path, uuidText, root);
    json_decref(root);
    return rc;
}

int TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y)
{
    if (x) *x = 0.0;
    if (y) *y = 0.0;
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = nullptr;
    if (Load(path, uuidText, &root) != kLoaded) return 1;
    json_t* insights = json_object_get(root, "insights");
    int rc = 1;
    if (json_is_object(insights)) {
        json_t* vx = json_object_get(insights, "x");
        json_t* vy = json_object_get(insights, "y");
        if (x && json_is_number(vx)) *x = json_number_value(vx);
        if (y && json_is_number(vy)) *y = json_number_value(vy);
        rc = 0;
    }
    json_decref(root);
    return rc;
}

int TimeSeriesMeta_ClearInsights(const char* uuidText) { return ClearKey(uuidText, "insights"); }

int TimeSeriesMeta_SetVisual(const char* uuidText, const char* visual)
{
    if (!visual || !*visual) {
        int rc = TimeSeriesMeta_ClearVisual(uuidText);
        return rc < 0 ? rc : 0;
    }
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = LoadOrNew(path, uuidText);
    if (!root) return -3;
    json_object_set_new(root, "visual", json_string(visual));
    int rc = WriteObject(path, uuidText, root);
    json_decref(root);
    return rc;
}

int TimeSeriesMeta_GetVisual(const char* uuidText, char** out)
{
    if (out) *out = nullptr;
    char path[kPathSize];
    if (!MetaPath(uuidText, path)) return -1;
    json_t* root = nullptr;
    if (Load(path, uuidText, &root) != kLoaded) return 1;
    const char* text = json_string_value(json_object_get(root, "visual"));
    int rc = 1;
    if (text && *text) {
        if (out) *out = strdup_(text);
        rc = 0;
    }
    json_decref(root);
    return rc;
}

int TimeSeriesMeta_ClearVisual(const char* uuidText) { return ClearKey(uuidText, "visual"); }

int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateCallback callback, void* ctx)
{
    if (!callback) return -1;
    Folder folder;
    if (Folder_Open(&folder, kFolder) != 0) return -2;
    FolderItem item;
    while (Folder_HasNext(&folder)) {
        if (Folder_ReadItem(&folder, &item) == 0 && !item.directory && strlen(item.name) == 41 &&
            strcmp(item.name + 36, ".json") == 0) {
            char text[uuid_TEXT_SIZE];
            memcpy(text, item.name, 36);
            text[36] = 0;
            char series[kPathSize];
            snprintf(series, sizeof(series), "%s/%s.ts", kFolder, text);
            char* name = nullptr;
            char* description = nullptr;
            if (uuid_Validate(text) && File_Exist(series) && TimeSeriesMeta_Get(text, &name, &description) == 0)
                callback(text, name, description, ctx);
            WAllocator_Free(name);
            WAllocator_Free(description);
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return 0;
}
