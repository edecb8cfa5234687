"""The texts the launcher shows a player, stated once for every system test that expects one. They
are the launcher's own (install/run_texts.h, finish/client_launch.h, shared/records.h,
window/folder_picker.h): a test that reads one here fails when the launcher says another."""

# A run's status line.
FETCHING_LIST = "Получение списка файлов…"
DOWNLOADING = "Скачивание: "                     # followed by the entry path
CHECKING = "Проверка: "                          # followed by the entry path

# A failed run's message box.
MANIFEST_ERROR = "Не удалось получить список файлов (manifest.txt)."
EMPTY_LIST_ERROR = "Пустой список файлов."
DOWNLOAD_ERROR = "Ошибка скачивания: "           # followed by the entry path
WRITE_ERROR = "Не удалось записать файл: "       # followed by the entry path

# The window and what it opens.
EMPTY_FOLDER_WARNING = "Укажите папку установки."
CLIENT_MISSING = "Orvex.exe не найден в папке установки."
CLIENT_NOT_LISTED = "Orvex.exe не указан в списке файлов."  # a keyed build, a release that does not list it
FOLDER_DIALOG_TITLE = "Выберите папку для установки Orvex"
