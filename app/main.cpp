// Program entry: hands the command line to the application's run().
#include "app/shell/app.h"

int main(int argc, char** argv) { return tessiva::app::run(argc, argv); }
