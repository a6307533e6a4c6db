// rootcalc: asks for one number and prints its square root. The number is read as a float, so
// it is rounded to single precision before the root is taken in double precision.
#include <cmath>
#include <cstdio>

int main()
{
    // Without a number in the input the line says so ("nan") instead of showing stack garbage.
    float x = NAN;

    printf("enter a float: ");
    fflush(stdin);
    scanf("%f", &x); // a missing number leaves x as it was
    printf("sqrt(x) = %f\n", sqrt(static_cast<double>(x)));
    return 0;
}
