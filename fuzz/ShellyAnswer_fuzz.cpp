// Drives the readers of what a Shelly device answers: the "/shelly" identity (first byte 0), a
// poll answer walked by a value path (first byte 1: the path up to the first newline, then the
// answer), and a text value expanded into a set template (first byte 2). Texts stay inside their
// fields, and an expanded value never adds a parameter, a fragment, a line or a blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyIdentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 64 * 1024) return 0;
    std::string text((const char*)data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        ShellyIdentity id;
        ShellyIdentity_Parse(text.c_str(), &id);
        if (strnlen(id.mac, sizeof id.mac) > 12 || strnlen(id.model, sizeof id.model) >= sizeof id.model ||
            strnlen(id.type, sizeof id.type) >= sizeof id.type || id.auth > 1)
            abort();
        for (const char* c = id.mac; *c; c++)
            if (*c >= 'a' && *c <= 'z') abort();
        break;
    }
    case 1: {
        size_t nl = text.find('\n');
        if (nl == std::string::npos) return 0;
        json_t* answer = jansson_parse(text.c_str() + nl + 1);
        std::string path = text.substr(0, nl);
        for (int type : {1, 7, 9, 10, 11, 12, 40}) {
            ComValue v;
            ComValue_Clear(&v);
            if (ShellyDescriptor_ExtractValue(answer, path.c_str(), type, &v) == 0 && v.type == ComValue_Type_STRING &&
                strnlen(v.value.STRING, sizeof v.value.STRING) > ComValue_MAX_STRING)
                abort();
        }
        jansson_free(answer);
        break;
    }
    default: {
        ComValue v;
        ComValue_SetString(&v, text.c_str(), 1);
        char url[256];
        for (const char* tmpl : {"/rpc/Cover.{value}?id=0", "/rpc/RGBW.Set?id=0&rgb={value}"}) {
            if (ShellyDescriptor_FormatURL(url, sizeof url, tmpl, &v) != 0) {
                if (url[0]) abort();
                continue;
            }
            int amps = 0;
            for (const char* c = url; *c; c++) {
                if (*c == '#' || *c == ' ' || *c == '\r' || *c == '\n' || (unsigned char)*c < 0x20) abort();
                amps += *c == '&';
            }
            if (amps != (strchr(tmpl, '&') ? 1 : 0) || strchr(strchr(url, '?') + 1, '?')) abort();
        }
        break;
    }
    }
    return 0;
}
