// Functions around a limit of 12 lines, blank lines counted as any other; the check runs here
// with --limit 12.
#include <string>

namespace Fixture {

// Twelve lines: at the limit.
int twelve(int x) {









    return x;
}

// Thirteen, with braces in literals and comments that must not end it early.
std::string thirteen() {
    std::string s = "}";
    s += '}';
    // }
    /* } */
    s += R"x(})x";
    s += u8"}";
    const int n = 1'000;
    s += std::to_string(n);
    s += '\'';
    s += "\"}";
    return s;
}

struct Widget {
    // The initialisers' braces are not the body's.
    Widget(int a) : a_(a), b_{a + 1} {











    }
    int a_;
    int b_;
};

// A flat switch may be longer.
int flat(int q) {
    using std::size_t;
    switch (q) {
    case 1:
        return 10;
    case 2:
        return 20;
    case 3: {
        const int k = q * 3;
        return k;
    }
    default:
        break;
    }
    return -1;
}

// A switch with more after it is no table.
int notFlat(int q) {
    switch (q) {
    case 1:

        break;
    case 2:

        break;
    default:
        break;
    }
    q *= 2;
    return q;
}

// A switch one of whose cases is longer than a table's row.
int longCase(int q) {
    switch (q) {
    case 1:
























        break;
    default:
        break;
    }
}

// A macro that opens a body, as a test case does.
#define CASE(suite, name) void suite##name()
CASE(Lengths, Long) {
    int x = 0;










}

// A lambda that initialises a variable is a function too.
const auto table = [](int x) {










    return x;
};

} // namespace Fixture
