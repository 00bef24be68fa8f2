// Process entry of the controller.
#include "Libs/NLog/NLog.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    NLog_Initialize();
    return 0;
}
