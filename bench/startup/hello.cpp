// A console program that prints one line: the floor of a program's start-up
// (QtCore alone), or, built with Core, what linking Core adds to it.
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#ifdef HELLO_WITH_CORE
#include <kaglobal.h>
#endif
#ifdef HELLO_WITH_QML
#include <QtQml/QJSValue>
#endif

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
#ifdef HELLO_WITH_CORE
    out << "time limit " << evalTimeLimit() << " ms\n";
#else
    out << "hello\n";
#endif
#ifdef HELLO_WITH_QML
    out << QJSValue(1).toInt() << '\n';
#endif
    return 0;
}
