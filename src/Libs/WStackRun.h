// Libs/WStackRun.h
// Platform hooks around the file system. On this platform they do nothing; they stay so that
// every rename, open, remove and folder creation passes one place.
#pragma once

// Called before every file rename, file open, file remove and folder creation with the
// operation's name ("File_Rename", "File_Open", "File_Remove", "Folder_Create") and the
// resolved path.
void WStackRun_GuardFilesystem(const char* operation, const char* path);
int  WStackRun_OnPsramStack();  // 0
