/*
 * Hands control to the service principal; the exit status is 0.
 */
#include "fxplug/FxPrincipal.h"

int main() {
    Fx::FxPrincipal::startServicePrincipal();
    return 0;
}
