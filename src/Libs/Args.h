// Libs/Args.h
// The process's command-line arguments as name and value pairs, read by name anywhere.
// An argument "name=value" or "name:value" is split at its first '=' (else its first ':');
// one with neither has an empty value. The caller's argv is copied, never changed, so the
// restart can re-execute the program with the very same arguments.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"

// One allocated block: this record followed by both texts.
struct ArgsEntry {
    const char* name;
    const char* value;  // "" when the argument had no value
};

struct Args {
    LinkedList list;  // ArgsEntry*, in command-line order; the first is "app_path"
};

extern Args g_Args;

// Empties the list, adds "app_path" with argv[0] (or "./TuloController" when there is none),
// then one entry per argv entry, argv[0] included.
void Args_Init(int argc, char* const* argv);
const char* Args_Read(const char* name);  // the first entry's value; "" when absent or valueless
int Args_Exist(const char* name);         // 1 an entry of that name exists, else 0
ArgsEntry* Args_Get(const char* name);    // the first entry of that name, or null
// Appends an entry (a null value is stored as ""); 0, -1 null name or out of memory (nothing added).
int Args_Add(const char* name, const char* value);
void Args_Dispose();  // frees every entry and empties the list
