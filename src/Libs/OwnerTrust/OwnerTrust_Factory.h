// Libs/OwnerTrust/OwnerTrust_Factory.h
// The factory provisioning console: one command line in, one reply line out ("OK", "OK text" or
// "ERR code"). It prints the device key for signing, stores the signed device certificate,
// writes the commissioning verifier and tries a SPAKE2+ exchange against it. It owns no
// transport: nothing of the controller feeds it lines.
#pragma once
#include <cstdint>

enum {
    OwnerTrust_Factory_MAX_LINE = 2048,
    OwnerTrust_Factory_MAX_REPLY = 2048,  // base64 text of a reply
    OwnerTrust_Factory_MAX_BLOB = 1024,   // decoded certificate or PAKE message
};

enum OwnerTrustFactoryResult {
    OwnerTrustFactory_Ok = 0,
    OwnerTrustFactory_Missing = -1,    // missing or empty argument, null or over-long line
    OwnerTrustFactory_Unknown = -2,    // unknown command
    OwnerTrustFactory_Refused = -3,
    OwnerTrustFactory_BadArgument = -4,  // does not decode or has the wrong length
    OwnerTrustFactory_Failed = -5,
};

void    OwnerTrust_Factory_Initialize();     // clears the wiped flag and the console's PAKE session
int32_t OwnerTrust_Factory_WipedThisBoot();  // 1 after a successful "factory.wipe"
// Runs one line; the reply (cut to replySize) when the buffer is given and replySize > 0.
int32_t OwnerTrust_Factory_Execute(const char* line, char* reply, int32_t replySize);
// The argument after the word (blanks and tabs skipped) when the line starts with the word
// followed by its end, a blank or a tab; else null.
const char* OwnerTrust_Factory_Match(const char* line, const char* word);
// Writes "ERR code", "OK text" or "OK"; returns code.
int32_t OwnerTrust_Factory_Reply(char* buffer, int32_t size, int32_t code, const char* text);
