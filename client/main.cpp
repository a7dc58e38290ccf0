/*
 * Passes the command line to runClient and returns its result.
 */
#include "app/client_main.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

int main(int argc, char** argv) {
    return quorvel::runClient(argc, argv);
}
