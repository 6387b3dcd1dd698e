/*
 * Turns a numeric failure code into the text the user sees and shows it through Host. errorMessage
 * searches a fixed table and builds a plain text for a code without a row, so each code has
 * something to show. showerror adds the beep and picks the language by a compile-time constant.
 */
#include "ui/error_reporter/error_reporter.h"

#include "platform/host.h"

namespace corvala {

namespace {

// The local language switch: nothing sets it, so the Italian table is the one in use.
constexpr bool kEnglishMessages = false;

// One code with its text in both languages. The pointers refer to string literals, so the table
// owns nothing and can be constexpr.
struct Row
{
    // The key of the search. The number is also written out inside both texts, so a changed code
    // has to be changed there too.
    int code;
    const char *italian;
    const char *english;
};

// clang-format off
constexpr Row kMessages[] = {
    {5, "Errore 5 : chiamata di funzione illegale", "Error 5 : illegal function call"},
    {6, "Errore 6 : overflow", "Errore 6 : overflow"},
    {7, "Errore 7 : memoria esaurita", "Errore 7 : out of memory"},
    {11, "Errore 11 : divisione per zero", "Error 11 : division by zero"},
    {14, "Errore 14 : stringa troppo lunga", "Error 14 : string too long"},
    {17, "Errore 17 : impossibile proseguire l'esecuzione", "Error 17 : can't continue"},
    {28, "Errore 28 : stack esaurito", "Error 28 : out of stack"},
    {48, "Errore 48 : errore nel caricamento della DLL", "Error 48 : error loading DLL"},
    {51, "Errore 51 : errore di sistema", "Error 51 : system error"},
    {52, "Errore 52 : numero o nome di file errato", "Error 52 : number or file name error"},
    {53, "Errore 53 : file non trovato", "Error 53 : file not found"},
    {54, "Errore 54 : modo file errato", "Error 54 : wrong file mode"},
    {55, "Errore 55 : file gi\u00e0 aperto", "Error 55 : file already open"},
    {57, "Errore 57 : errore di I/O della periferica", "Error 57 : peripheral I/O error"},
    {58, "Errore 58 : il file esiste gi\u00e0", "Error 58 : file exists"},
    {59, "Errore 59 : lunghezza di record errata", "Error 59 : wrong record lenght"},
    {61, "Errore 61 : disco pieno", "Error 61 : disk full"},
    {62, "Errore 62 : input dopo la fine del file", "Error 62 : input after end of file"},
    {63, "Errore 63 : numero di record errato", "Error 63 : wrong record number"},
    {64, "Errore 64 : nome file scorretto", "Error 64 : wrong file name"},
    {67, "Errore 67 : troppi file aperti", "Error 67 : too many files open"},
    {68, "Errore 68 : periferica non disponibile", "Error 68 : peripheral non available"},
    {70, "Errore 70 : permesso negato", "Error 70 : permission denied"},
    {71, "Errore 71 : disco non pronto", "Error 71 : disk not ready"},
    {74, "Errore 74 : impossibile rinominare con un drive differente", "Error 74 : impossible to rename with a different drive"},
    {75, "Errore 75 : errore di accesso al file", "Error 75 : file access error"},
    {76, "Errore 76 : percorso non trovato", "Error 76 : path not found"},
};
// clang-format on

} // namespace

QString errorMessage(qint32 code, bool english)
{
    // Rows are compared one by one and the first match wins, so their order is free but a second
    // row with the same code would never be reached.
    for (const Row &row : kMessages)
        if (row.code == code)
            return QString::fromUtf8(english ? row.english : row.italian);
    // A code without a row still names its number: 99 gives "Errore 99", or "Error 99" in English.
    return (english ? QStringLiteral("Error ") : QStringLiteral("Errore ")) + QString::number(code);
}

void showerror(Host &host, qint32 errnum)
{
    // The beep comes first because the message box is modal and holds this function until it is
    // closed.
    host.beep();
    const QString text = errorMessage(errnum, kEnglishMessages);
    // Open files are closed by their owners as the failure unwinds.
    host.message(text);
}

} // namespace corvala
