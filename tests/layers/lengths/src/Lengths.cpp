// Functions around a limit of 12 lines; the check runs here with --limit 12.
#include <string>

namespace Fixture {

// Twelve lines: at the limit.
int twelve(int x) {
    x += 1;
    x += 2;
    x += 3;
    x += 4;
    x += 5;
    x += 6;
    x += 7;
    x += 8;
    x += 9;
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
        a_ += 1;
        a_ += 2;
        a_ += 3;
        a_ += 4;
        a_ += 5;
        a_ += 6;
        a_ += 7;
        a_ += 8;
        a_ += 9;
        a_ += 10;
        a_ += 11;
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
        q += 1;
        break;
    case 2:
        q += 2;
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
        q += 1;
        q += 2;
        q += 3;
        q += 4;
        q += 5;
        q += 6;
        q += 7;
        q += 8;
        q += 9;
        q += 10;
        q += 11;
        q += 12;
        q += 13;
        q += 14;
        q += 15;
        q += 16;
        q += 17;
        q += 18;
        q += 19;
        q += 20;
        q += 21;
        q += 22;
        q += 23;
        q += 24;
        break;
    default:
        break;
    }
}

// A macro that opens a body, as a test case does.
#define CASE(suite, name) void suite##name()
CASE(Lengths, Long) {
    int x = 0;
    x += 1;
    x += 2;
    x += 3;
    x += 4;
    x += 5;
    x += 6;
    x += 7;
    x += 8;
    x += 9;
    x += 10;
}

// A lambda that initialises a variable is a function too.
const auto table = [](int x) {
    x += 1;
    x += 2;
    x += 3;
    x += 4;
    x += 5;
    x += 6;
    x += 7;
    x += 8;
    x += 9;
    x += 10;
    return x;
};

} // namespace Fixture
