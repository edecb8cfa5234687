#pragma once
// What a run tells the user: the status line while it works and the texts of a failed run.
#include <optional>
#include <string>

inline constexpr wchar_t kStatusFetchingList[] = L"Получение списка файлов\u2026";
inline constexpr wchar_t kStatusDownloadingPrefix[] = L"Скачивание: ";
inline constexpr wchar_t kStatusCheckingPrefix[] = L"Проверка: ";
// "Повтор через N с: <path>": the wait before a download is tried again, counted down.
inline constexpr wchar_t kStatusRetryWaitPrefix[] = L"Повтор через ";
inline constexpr wchar_t kStatusRetryWaitUnit[] = L" с: ";
inline constexpr wchar_t kStatusRetry[] = L"Ошибка. Попробуйте ещё раз";

inline constexpr wchar_t kErrorManifest[] = L"Не удалось получить список файлов (manifest.txt).";
inline constexpr wchar_t kErrorEmptyList[] = L"Пустой список файлов.";
inline constexpr wchar_t kErrorDownloadPrefix[] = L"Ошибка скачивания: ";
inline constexpr wchar_t kErrorMovePrefix[] = L"Не удалось записать файл: ";
// Shown when a failed run left no text of its own.
inline constexpr wchar_t kDownloadFailedFallback[] = L"Не удалось скачать файлы.";
inline constexpr wchar_t kRunStartFailed[] = L"Не удалось запустить установку.";

// The text the user is shown when a run fails, or none when it goes on.
using RunError = std::optional<std::wstring>;
