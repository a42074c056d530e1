// The stand-in proxy core.
#include <iostream>

int main() {
    std::cerr << "TAVRINCore stand-in: not built yet\n";
    return 1;
}
