#include <cstdio>

int main() {
    std::puts("ostrel: the console is not assembled yet");
    return 0;
}
