// The editor of the service's parameter file: one window until it closes.
#include <QApplication>

#include "MainForm.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    application.setApplicationName("pellmore");
    TForm1 form;
    form.show();
    return application.exec();
}
