// TuloController.h
// The controller on top of the core: the three entry points that main runs directly in the
// foreground, or as onInit, onWork and onDispose of the daemon worker.
#pragma once
#include <cstdint>

int32_t TuloController_Init();        // 0, -1 the controller's service could not be registered
int32_t TuloController_DaemonWork();  // one core pass; 2 (restart) once the core's restart flag is set, else 0
void    TuloController_Dispose();
