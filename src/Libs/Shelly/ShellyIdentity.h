// Libs/Shelly/ShellyIdentity.h
// What a Shelly device says about itself in its "/shelly" answer: generation, kind, mac and
// whether it wants HTTP authentication.
#pragma once
#include <cstdint>

struct ShellyIdentity {
    int32_t gen;        // "gen"; 1 when absent (first-generation devices do not send it)
    char type[32];      // "type": first-generation device code (SHSW-1 ...)
    char app[32];       // "app"
    char model[40];     // "model": code of the second and later generations
    char profile[24];   // "profile" (cover ...)
    char mac[13];       // "mac", 12 characters, upper-cased
    uint8_t auth;       // "auth", else "auth_en", else 0; 1: the device wants authentication
};

// Texts are cut to fit and always terminated; the identity is cleared first in every case.
// 0; -1 the text is not a JSON object.
int ShellyIdentity_Parse(const char* text, ShellyIdentity* out);
