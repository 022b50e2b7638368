// A preprocessor condition that opens a brace in each branch.
void f(int x)
#if defined(WIDE)
{
    x += 1;
#else
{
    x += 2;
#endif
}
