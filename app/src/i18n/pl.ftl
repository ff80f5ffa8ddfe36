# Polish (polski)
#
# The built-in message catalogue of the main program: one message per id, placeables
# written as { $name }.

## toolbar
toolbar-terminal = Terminal
toolbar-attributes = Atrybuty
toolbar-search = Szukaj
toolbar-pack = Spakuj
toolbar-bookmark-add = Dodaj zakładkę
toolbar-bookmarks = Zakładki
toolbar-connect = Połącz
toolbar-network = Sieć
toolbar-sync = Synchronizuj
toolbar-settings = Ustawienia
toolbar-about = O programie
toolbar-update-available = Dostępna aktualizacja

## fnbar
fnbar-help = Pomoc
fnbar-rename = Nazwa
fnbar-view = Podgląd
fnbar-edit = Edycja
fnbar-copy = Kopiuj
fnbar-move = Przenieś
fnbar-mkdir = Katalog
fnbar-delete = Usuń
fnbar-quit = Wyjście

## copy
copy-suffix = kopia

## about
about-thanks = Dziękujemy za korzystanie z programu Plimbar.
about-licenses-heading = Licencje innych projektów
about-close = Zamknij
about-copyright = Copyright © Twórcy programu Plimbar
about-disclaimer = Ten program nie jest objęty żadną gwarancją. Używasz go na własne ryzyko.

## button
button-cancel = Anuluj
button-ok = OK
button-close = Zamknij
button-apply = Zastosuj

## delete
delete-title-permanent = Usuń trwale
delete-title-trash = Przenieś do kosza
delete-n-items = Elementy: { $count }
delete-confirm-permanent = Usuń
delete-confirm-trash = Do kosza
delete-note-permanent = Tej operacji nie można cofnąć.
delete-note-trash = Elementy zostaną przeniesione do kosza systemowego.

## mkdir
mkdir-title = Utwórz katalog
mkdir-in = w { $dir }
mkdir-name-placeholder = nazwa
mkdir-confirm = Utwórz

## filter
filter-title = Ustaw filtr wyświetlania
filter-hint = Maska (rozdzielana średnikami; pusta usuwa filtr)
filter-apply = Zastosuj

## quit
quit-title = Trwa operacja
quit-note = Zakończyć teraz? Przetwarzany plik zostanie usunięty z miejsca docelowego.
quit-wait = Czekaj
quit-confirm = Anuluj i zakończ

## rename
rename-title = Zmień nazwę
rename-placeholder = nowa nazwa
rename-confirm = Zmień nazwę
rename-conflict-title = Element docelowy istnieje
rename-conflict-exists = „{ $name }” już istnieje w tym katalogu.
rename-conflict-overwrite = Zmiana nazwy { $name } nadpisze go.
rename-conflict-confirm = Nadpisz

## mask
mask-select-title = Zaznacz pliki
mask-unselect-title = Odznacz pliki
mask-select-confirm = Zaznacz
mask-unselect-confirm = Odznacz
mask-hint = Maska (rozdzielana średnikami, np. *.rs;*.toml — dotyczy plików i katalogów; pusta oznacza * = wszystko)

## editor
editor-title = Nie skonfigurowano edytora
editor-file = Plik: { $name }
editor-type = Typ: { $mime }
editor-instructions = Podaj polecenie do edycji plików '{ $mime }' (ścieżka pliku zostanie dołączona automatycznie):
editor-placeholder = np.  code  lub  subl  lub  gedit
editor-placeholder-mac = np.  open -a TextEdit  lub  code
editor-confirm = Zapisz i otwórz

## copy
copy-move-title-copy = Kopiuj
copy-move-title-move = Przenieś
copy-move-from = z { $path }
copy-move-n-items = { $count } elementów
copy-move-to = do
copy-move-to-dir = do katalogu

## password
password-title = Wymagane hasło
password-placeholder = hasło
password-show = Pokaż hasło
password-unlock = Odblokuj

## bookmarks
bookmarks-title = Zakładki
bookmarks-empty = Brak zakładek — naciśnij Ctrl+D w katalogu, aby dodać zakładkę.

## plugin
plugin-install-title = Zainstalować wtyczkę?
plugin-install-trust = Instaluj wtyczki tylko ze źródeł, którym ufasz.
plugin-install-warn-1 = Wtyczki to natywne programy. Zainstalowana wtyczka działa
plugin-install-warn-2 = z Twoimi uprawnieniami i może odczytać lub zmienić każdy plik,
plugin-install-warn-3 = do którego masz dostęp. plimbar nie sprawdza kodu wtyczek ani go nie izoluje.
plugin-install-source = Źródło:
plugin-install-size = Rozmiar:
plugin-install-sha = SHA-256:
plugin-install-target = Miejsce instalacji:
plugin-install-ack = Rozumiem ryzyko i ufam tej wtyczce.
plugin-install-confirm = Zainstaluj

## attr
attr-title = Atrybuty plików
attr-no-files = (nie wybrano plików)
attr-n-files = wybrano plików: { $count }
attr-more = … i jeszcze { $count }
attr-octal = Ósemkowo:
attr-octal-invalid = Tylko cyfry ósemkowe od 0 do 7, na przykład 644 lub 0755.

## conflict
conflict-title = Element docelowy już istnieje
conflict-title-n = Element docelowy już istnieje  ({ $index } z { $total })
conflict-question = Pominąć ten element i kontynuować czy go nadpisać?
conflict-hint = ← → zmiana przycisku · Enter zatwierdza · Esc anuluje
conflict-skip = Pomiń
conflict-skip-all = Pomiń wszystkie
conflict-overwrite = Nadpisz
conflict-overwrite-all = Nadpisz wszystkie

## connection
connection-title = Otwórz połączenie sieciowe
connection-save = Zapisz połączenie
connection-name = Nazwa połączenia
connection-name-placeholder = np. Serwer plików w pracy
connection-connect = Połącz

## network
network-title = Udziały sieciowe
network-empty = Brak zapisanych udziałów. Użyj Połącz…, aby dodać udział.
network-edit = Edytuj

## sync
sync-title = Synchronizuj katalogi
sync-compare-by = Porównuj według:
sync-mode-namesize = Nazwa i rozmiar
sync-mode-namesizetime = Nazwa, rozmiar i czas
sync-hint = Kliknij wiersz, aby zmienić kierunek:  →  ←  ·
sync-count = Plików do skopiowania: { $count }
sync-confirm = Synchronizuj

## multirename
multirename-title = Zmiana nazw wielu plików
multirename-name-help = Szablon nazwy: [N] nazwa, [E] rozszerzenie, [C] licznik
multirename-ext = Szablon rozszerzenia
multirename-counter-start = Początek licznika
multirename-step = Krok
multirename-digits = Cyfry
multirename-search = Szukaj (wyrażenie regularne)
multirename-replace = Zamień na
multirename-case = Wielkość liter:
multirename-case-none = Bez zmian
multirename-case-upper = WIELKIE
multirename-case-lower = małe
multirename-case-title-first = Pierwsza litera
multirename-case-title-all = Każde Słowo
multirename-conflicts = Konfliktów: { $count } — te wiersze są pomijane.
multirename-to-rename = Plików do zmiany nazwy: { $count }
multirename-confirm = Zmień nazwy

## pack
pack-title = Spakuj pliki
pack-no-packer = Nie zainstalowano ani nie włączono wtyczki pakującej.
pack-summary-one = Pakowanie { $name }
pack-summary-n = Pakowanie { $count } elementów
pack-name = Nazwa
pack-name-placeholder = nazwa archiwum
pack-archive-type = Typ archiwum
pack-compression-level = Poziom kompresji
pack-encrypt = Zaszyfruj archiwum (ochrona hasłem)
pack-password = Hasło
pack-password-placeholder = wymagane
pack-reveal = Pokaż hasło
pack-confirm-password = Potwierdź hasło
pack-confirm-password-placeholder = wpisz hasło ponownie
pack-passwords-mismatch = Hasła nie są zgodne.
pack-encrypt-names = Szyfruj także nazwy plików (ukrywa listę plików przed osobami bez hasła)
pack-chunk-help = Podziel na woluminy (np. 100M; puste = jeden plik). Wpisz 4G, aby uzyskać maksimum FAT32 — to górna granica.
pack-chunk-placeholder = jeden wolumin
pack-confirm = Spakuj
pack-symlinks-title = Znaleziono dowiązania symboliczne
pack-symlinks-found = Zaznaczenie zawiera dowiązania symboliczne: { $count }.
pack-symlinks-skipped = Jeśli kontynuujesz, dowiązania zostaną POMINIĘTE — nie trafią do archiwum. Żaden obsługiwany tu format archiwum nie przechowuje dowiązań, a ich cele nie są kopiowane w ich miejsce.
pack-symlinks-and-more = … oraz { $count } więcej
pack-symlinks-continue = Spakuj bez dowiązań

## help
help-title = Skróty klawiszowe
help-close = Zamknij (Esc)
help-section-fkeys = Klawisze funkcyjne
help-section-nav = Nawigacja
help-section-tabs = Karty
help-section-selection = Zaznaczanie
help-section-tools = Narzędzia
help-cmd-help = Ta pomoc
help-cmd-rename = Zmień nazwę
help-cmd-view = Podgląd pliku
help-cmd-edit = Edycja pliku
help-cmd-copy = Kopiuj
help-cmd-move = Przenieś
help-cmd-mkdir = Utwórz katalog
help-cmd-delete = Usuń (do kosza)
help-cmd-delete-permanent = Usuń trwale
help-cmd-quit = Zakończ
help-cmd-cursor-up = Kursor w górę
help-cmd-cursor-down = Kursor w dół
help-cmd-cursor-pageup = Kursor stronę w górę
help-cmd-cursor-pagedown = Kursor stronę w dół
help-cmd-cursor-home = Pierwszy element
help-cmd-cursor-end = Ostatni element
help-cmd-enter = Otwórz katalog / archiwum
help-cmd-parent = Katalog nadrzędny
help-cmd-history-back = Historia wstecz
help-cmd-history-forward = Historia naprzód
help-cmd-switch-panels = Przełącz aktywny panel
help-cmd-open-other = Otwórz katalog w drugim panelu
help-cmd-root = Przejdź do katalogu głównego
help-cmd-new-tab = Nowa karta
help-cmd-close-tab = Zamknij kartę
help-cmd-next-tab = Następna karta
help-cmd-prev-tab = Poprzednia karta
help-cmd-mark-toggle = Przełącz zaznaczenie
help-cmd-mark-toggle-up = Przełącz zaznaczenie, w górę
help-cmd-mark-toggle-down = Przełącz zaznaczenie, w dół
help-cmd-mark-plus = Zaznacz według maski
help-cmd-mark-minus = Odznacz według maski
help-cmd-mark-invert = Odwróć zaznaczenie
help-cmd-mark-all = Zaznacz wszystko
help-cmd-unmark-all = Odznacz wszystko
help-cmd-calc-dir-sizes = Policz rozmiary wszystkich katalogów
help-cmd-multirename = Zmiana nazw wielu plików
help-cmd-pack = Spakuj do archiwum
help-cmd-switch-hidden = Pokaż/ukryj pliki ukryte
help-cmd-filter = Ustaw filtr wyświetlania
help-cmd-search = Szukaj plików
help-cmd-bookmark-add = Dodaj zakładkę
help-cmd-bookmark-list = Lista zakładek
help-cmd-escape = Zamknij okno / wyczyść szybkie wyszukiwanie
help-note-encrypted-label = (pytanie)
help-note-encrypted = Wejście do zaszyfrowanego archiwum → okno hasła otwiera się samo

## settings
settings-title = Ustawienia
settings-reset-keybindings = Przywróć wszystkie skróty
settings-cat-general = Ogólne
settings-cat-theme = Motyw
settings-cat-plugins = Wtyczki
settings-cat-editors = Edytory
settings-cat-keybindings = Skróty klawiszowe
settings-cat-misc = Różne
settings-language = Język
settings-language-desc = Zmienia język interfejsu. Działa po ponownym uruchomieniu.
settings-behaviour = Zachowanie
settings-auto-close = Zamykaj okno postępu automatycznie po zakończeniu zadania
settings-refresh-delay = Opóźnienie odświeżania (sekundy)
settings-refresh-delay-desc = Najkrótszy czas między dwoma odświeżeniami panelu wywołanymi zmianami na dysku. Pierwsza zmiana odświeża od razu.
settings-size-jobs = Równoległe liczenie rozmiarów katalogów
settings-size-jobs-desc = Ile katalogów jest mierzonych jednocześnie podczas liczenia rozmiarów.
settings-size-format = Format rozmiarów danych
settings-size-format-desc = Sposób pokazywania rozmiarów plików i katalogów w panelach, na pasku stanu i w oknie zadań.
settings-size-decimals = Miejsca dziesiętne
settings-size-unit-base = Podstawa jednostek
settings-size-unit-decimal = Dziesiętna (1000, kB/MB/GB/TB)
settings-size-unit-binary = Dwójkowa (1024, iB/kiB/MiB/GiB/TiB)
settings-size-preview = Podgląd: {$example}
settings-terminal = Emulator terminala
settings-terminal-desc = Polecenie otwierające terminal w bieżącym katalogu. Pozostaw puste, aby wykryć automatycznie.
settings-theme = Motyw
settings-theme-desc = Kolory okna. Systemowy podąża za jasnym lub ciemnym ustawieniem pulpitu.
settings-theme-system = Systemowy
settings-theme-light = Jasny
settings-theme-dark = Ciemny
settings-theme-custom = Własny
settings-custom-colors = Własne kolory
settings-custom-colors-desc = Wybierz kolor dla każdej roli własnego motywu.
settings-color-background = Tło
settings-color-text = Tekst
settings-color-primary = Główny
settings-color-success = Sukces
settings-color-warning = Ostrzeżenie
settings-color-danger = Zagrożenie
settings-reset-colors = Przywróć domyślne ciemne kolory
settings-plugins = Wtyczki
settings-plugins-none = Nie znaleziono wtyczek.
settings-plugins-desc = Odznacz, aby wyłączyć znalezioną wtyczkę.
settings-plugins-trust = Wtyczki działają jako natywne programy z Twoimi uprawnieniami. Instaluj tylko te, którym ufasz.
settings-install = Zainstaluj wtyczkę…
settings-installing = Instalowanie…
settings-install-failed = Instalacja nie powiodła się: { $error }
settings-remove = Usuń
settings-editors = Edytory zewnętrzne
settings-editors-desc = Programy otwierające pliki do edycji, wybierane według typu MIME. Wygrywa pierwszy pasujący wzorzec.
settings-editors-none = Nie skonfigurowano edytorów.
settings-editors-mime-placeholder = wzorzec MIME, np. text/*
settings-editors-cmd-placeholder = polecenie, np. code --wait
settings-add = Dodaj
settings-shortcuts = Skróty klawiszowe
settings-shortcuts-desc = Kliknij Zmień, a potem naciśnij nowy skrót (Esc anuluje).
settings-capturing = naciśnij klawisz…  (Esc anuluje)
settings-rebind = Zmień
settings-performance = Wydajność
settings-log-level = Poziom logowania
settings-log-level-desc = Najniższy poziom ważności zapisywany w dziennym pliku logu. Działa po ponownym uruchomieniu; zmienna środowiskowa PLIMBAR_LOG, jeśli jest ustawiona, nadal ma pierwszeństwo.
settings-log-filters = Filtry logowania
settings-quiet-ui = Wycisz logi renderowania i okien Qt (zalecane)
settings-quiet-ui-desc = Te moduły renderowania są ograniczone do poziomu WARN niezależnie od powyższego poziomu logowania.
settings-startup = Uruchamianie
settings-single-instance = Tylko jedna instancja naraz
settings-single-instance-desc = Ponowne uruchomienie spakowanego programu przenosi na wierzch działające okno zamiast otwierać nowe.
settings-updates = Aktualizacje
settings-auto-check-updates = Sprawdzaj aktualizacje przy uruchomieniu
settings-auto-check-updates-desc = Szuka nowej wersji przy starcie programu, nie częściej niż raz na okres sprawdzania.

## search
search-title = Znajdź pliki
search-under = w { $path }
search-mask-placeholder = maska nazwy (np. *.rs;*.toml)
search-exclude-placeholder = wyklucz (np. node_modules;.git;*.log)
search-find-content = Znajdź tekst w plikach
search-query-placeholder = tekst lub wzorzec…
search-mode-literal = Dosłownie
search-mode-regex = Wyrażenie regularne
search-mode-hex = Szesnastkowo
search-case = Uwzględniaj wielkość liter
search-word = Całe słowa
search-negative = Pliki NIE zawierające
search-status-idle = Wpisz maskę i naciśnij Enter, aby szukać.
search-status-running = Wyszukiwanie… (znaleziono { $count })
search-status-done = Znaleziono wyników: { $count }.
search-status-cancelled = Anulowano. Wyników częściowych: { $count }.
search-status-error = Błąd: { $error }
search-stop = Zatrzymaj
search-preview = F3 Podgląd
search-edit = F4 Edycja
search-show-in-panel = Pokaż w panelu
search-search = Szukaj
search-failures = ⚠ Nie udało się zbadać plików: { $count }
search-view-log = Pokaż log

## panel
panel-col-name = Nazwa
panel-col-ext = Rozsz.
panel-col-size = Rozmiar
panel-col-date = Data
panel-col-attrs = Atrybuty
panel-loading = Wczytywanie...
panel-error = Błąd: { $error }

## alert
alert-cannot-open-terminal = Nie można otworzyć terminala
alert-connection-failed = Połączenie nie powiodło się
alert-editor-launch-failed = Nie udało się uruchomić edytora
alert-editor-parse-body = Nie można przetworzyć polecenia edytora „{ $command }”
alert-editor-run-body = Nie można uruchomić „{ $command }”: { $error }
alert-files-not-modified = Niektórych plików nie można było zmodyfikować
alert-cannot-open-editing = Nie można otworzyć do edycji
alert-no-editor-body = Nie skonfigurowano edytora dla „{ $mime }”. Możesz go dodać w Ustawienia → Edytory zewnętrzne.
alert-no-connection-plugins = Brak wtyczek połączeń
alert-no-connection-plugins-body = Nie zainstalowano żadnej wtyczki obsługującej połączenia.
alert-no-packer-plugins = Brak wtyczek pakujących
alert-no-packer-plugins-body = Nie zainstalowano ani nie włączono wtyczki pakującej, która tworzy archiwa.
alert-pack-failed = Pakowanie nie powiodło się
alert-pack-failed-body = Wtyczka pakująca „{ $packer }” nie jest już dostępna.
alert-view-failed = Podgląd nie powiódł się
alert-view-stage-body = Nie można przygotować pliku do podglądu: { $error }
alert-view-manifest-body = Nie można przygotować manifestu podglądu: { $error }
alert-could-not-unlock = Nie można odblokować archiwum
alert-drive-mount-failed = Montowanie nie powiodło się
alert-drive-eject-failed = Wysunięcie nie powiodło się
alert-trash-denied = Kosz jest niedostępny
alert-trash-denied-body-macos =
    Brak uprawnień do odczytu katalogów kosza.

    Zezwól programowi Plimbar na pełny dostęp do dysku w ustawieniach systemu
    i otwórz kosz ponownie.
alert-trash-denied-body = Brak uprawnień do odczytu katalogów kosza.

## drive
drive-eject-tooltip = Wysuń
drive-trash-tooltip = Kosz
drive-mount-tooltip = Zamontuj

## tab
tab-trash = Kosz
tab-search = Wyszukiwanie

## drawer
drawer-preparing = Przygotowywanie… { $files } plików, { $bytes }
drawer-done = Gotowe
drawer-cancelled = Anulowano
drawer-error = Błąd: { $error }
drawer-remove = Usuń
drawer-cancel-all = Anuluj wszystkie

## op
op-copy = Kopiowanie { $name }
op-move = Przenoszenie { $name }
op-delete = Usuwanie { $name }
op-trash = Do kosza: { $name }
op-pack = Pakowanie { $name }

## update
update-available-title = Dostępna aktualizacja
update-available-body = Dostępna jest wersja { $version }.
update-notes-heading = Informacje o wydaniu
update-download = Pobierz
update-later = Później
update-restart = Uruchom ponownie
update-retry = Ponów
update-close = Zamknij
update-downloading = Pobieranie…
update-ready = Aktualizacja pobrana. Uruchom ponownie, aby ją zastosować.
update-failed = Aktualizacja nie powiodła się: { $error }
update-up-to-date-title = Brak aktualizacji
update-up-to-date-body = Używasz najnowszej wersji ({ $version }).
update-check-failed-title = Sprawdzanie aktualizacji nie powiodło się
update-unsupported-platform = Automatyczne aktualizacje nie są obsługiwane na tej platformie.
update-relaunch-failed = Aktualizacja została zainstalowana, ale nie udało się ponownie uruchomić programu: { $error }
