#include "frontend/dispatch.h"

int main(int argc, char** argv)
{
    return orlax::XrbRasMain(argc, argv);
}
