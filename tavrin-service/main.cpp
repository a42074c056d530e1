// TAVRINService: runs the proxy core behind its own controller address.
#include <iostream>

int main() {
    std::cerr << "TAVRINService: not built yet\n";
    return 1;
}
