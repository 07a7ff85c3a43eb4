// Tovrela: controller and host in one program.
#include "app/shell/application.h"

int main(int argc, char** argv) { return tvl::runApplication(argc, argv); }
