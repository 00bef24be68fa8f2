#include "Libs/Args.h"

#include <cstring>

#include "Libs/WAllocator.h"

Args g_Args;

static const char kDefaultAppPath[] = "./TuloController";

// Entry, name and value in one block, so that one free releases all of it.
static ArgsEntry* NewEntry(const char* name, size_t nameLength, const char* value, size_t valueLength)
{
    size_t total = sizeof(ArgsEntry) + nameLength + 1 + valueLength + 1;
    if (total > 0x7FFFFFFF) return nullptr;
    auto* entry = (ArgsEntry*)WAllocator_Alloc((int32_t)total);
    if (!entry) return nullptr;
    char* texts = (char*)(entry + 1);
    memcpy(texts, name, nameLength);
    texts[nameLength] = 0;
    char* valueText = texts + nameLength + 1;
    if (valueLength) memcpy(valueText, value, valueLength);
    valueText[valueLength] = 0;
    entry->name = texts;
    entry->value = valueText;
    return entry;
}

static int Append(ArgsEntry* entry)
{
    if (!entry) return -1;
    if (LinkedList_AddLast(&g_Args.list, entry) != 0) {
        WAllocator_Free(entry);
        return -1;
    }
    return 0;
}

int Args_Add(const char* name, const char* value)
{
    if (!name) return -1;
    if (!value) value = "";
    return Append(NewEntry(name, strlen(name), value, strlen(value)));
}

// Splits at the first '=', else at the first ':'; the argument itself stays untouched.
static void AddArgument(const char* arg)
{
    const char* cut = strchr(arg, '=');
    if (!cut) cut = strchr(arg, ':');
    if (!cut) {
        Append(NewEntry(arg, strlen(arg), "", 0));
        return;
    }
    Append(NewEntry(arg, (size_t)(cut - arg), cut + 1, strlen(cut + 1)));
}

void Args_Init(int argc, char* const* argv)
{
    Args_Dispose();
    const char* appPath = (argc > 0 && argv && argv[0]) ? argv[0] : kDefaultAppPath;
    Args_Add("app_path", appPath);
    if (!argv) return;
    for (int i = 0; i < argc; i++)
        if (argv[i]) AddArgument(argv[i]);
}

ArgsEntry* Args_Get(const char* name)
{
    if (!name) return nullptr;
    for (LinkedListNode* n = g_Args.list.first; n; n = n->next) {
        auto* entry = (ArgsEntry*)n->item;
        if (strcmp(entry->name, name) == 0) return entry;
    }
    return nullptr;
}

const char* Args_Read(const char* name)
{
    ArgsEntry* entry = Args_Get(name);
    return entry ? entry->value : "";
}

int Args_Exist(const char* name) { return Args_Get(name) ? 1 : 0; }

void Args_Dispose()
{
    while (g_Args.list.first) WAllocator_Free(LinkedList_RemoveFirst(&g_Args.list));
    LinkedList_Dispose(&g_Args.list);
}
