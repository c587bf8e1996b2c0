/*
 * Builds the application object and returns the result of its Run.
 */
#include "app/vistrel_app.h"

int main(int argc, char* argv[]) {
    CVistrelApp app(argc, argv);
    return app.Run();
}
