// Libs/Shelly/ShellyIdentity.cpp
#include "Libs/Shelly/ShellyIdentity.h"

#include <cctype>
#include <cstring>

#include <jansson.h>

#include "Libs/JSON/jansson_extend.h"

namespace {

void CopyText(char* out, size_t room, const json_t* object, const char* key)
{
    const json_t* v = json_object_get(object, key);
    const char* text = json_is_string(v) ? json_string_value(v) : "";
    size_t n = strlen(text);
    if (n > room - 1) n = room - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

int ShellyIdentity_Parse(const char* text, ShellyIdentity* out)
{
    memset(out, 0, sizeof *out);
    out->gen = 1;
    json_t* root = text ? jansson_parse(text) : nullptr;
    if (!json_is_object(root)) {
        jansson_free(root);
        return -1;
    }
    const json_t* gen = json_object_get(root, "gen");
    if (json_is_integer(gen)) out->gen = (int32_t)json_integer_value(gen);
    CopyText(out->type, sizeof out->type, root, "type");
    CopyText(out->app, sizeof out->app, root, "app");
    CopyText(out->model, sizeof out->model, root, "model");
    CopyText(out->profile, sizeof out->profile, root, "profile");
    CopyText(out->mac, sizeof out->mac, root, "mac");
    for (char* c = out->mac; *c; c++) *c = (char)toupper((unsigned char)*c);
    const json_t* auth = json_object_get(root, "auth");
    if (!auth) auth = json_object_get(root, "auth_en");
    out->auth = json_is_true(auth) ? 1 : 0;
    jansson_free(root);
    return 0;
}
