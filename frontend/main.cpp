#include <iostream>

int main(int argc, char** argv)
{
    std::cout << "xrb-ras: backup repository access utility" << std::endl;
    return 0;
}
