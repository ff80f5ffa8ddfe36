# English
#
# The built-in message catalogue of the main program: one message per id, placeables
# written as { $name }.

## toolbar
toolbar-terminal = Terminal
toolbar-attributes = Attributes
toolbar-search = Search
toolbar-pack = Pack
toolbar-bookmark-add = Add bookmark
toolbar-bookmarks = Bookmarks
toolbar-connect = Connect
toolbar-network = Network
toolbar-sync = Sync
toolbar-settings = Settings
toolbar-about = About
toolbar-update-available = Update Available

## fnbar
fnbar-help = Help
fnbar-rename = Rename
fnbar-view = View
fnbar-edit = Edit
fnbar-copy = Copy
fnbar-move = Move
fnbar-mkdir = MkDir
fnbar-delete = Delete
fnbar-quit = Quit

## copy
copy-suffix = Copy

## about
about-thanks = Thank you for using Plimbar.
about-licenses-heading = Third-party licenses
about-close = Close
about-copyright = Copyright © The Plimbar developers
about-disclaimer = This program comes with absolutely no warranty. Use it at your own risk.

## button
button-cancel = Cancel
button-ok = OK
button-close = Close
button-apply = Apply

## delete
delete-title-permanent = Delete permanently
delete-title-trash = Move to trash
delete-n-items = { $count } items
delete-confirm-permanent = Delete
delete-confirm-trash = Trash
delete-note-permanent = This cannot be undone.
delete-note-trash = Items will be moved to the system trash.

## mkdir
mkdir-title = Create directory
mkdir-in = in { $dir }
mkdir-name-placeholder = name
mkdir-confirm = Create

## filter
filter-title = Set display filter
filter-hint = Mask (semicolon-separated; empty to clear)
filter-apply = Apply

## quit
quit-title = Operation in progress
quit-note = Quit now? The in-progress file will be removed from the destination.
quit-wait = Wait
quit-confirm = Cancel & Quit

## rename
rename-title = Rename
rename-placeholder = new name
rename-confirm = Rename
rename-conflict-title = Target exists
rename-conflict-exists = "{ $name }" already exists in this folder.
rename-conflict-overwrite = Renaming { $name } will overwrite it.
rename-conflict-confirm = Overwrite

## mask
mask-select-title = Select files
mask-unselect-title = Unselect files
mask-select-confirm = Select
mask-unselect-confirm = Unselect
mask-hint = Mask (semicolon-separated; e.g. *.rs;*.toml — matches files and folders; empty means * = everything)

## editor
editor-title = No editor configured
editor-file = File: { $name }
editor-type = Type: { $mime }
editor-instructions = Enter the command for editing '{ $mime }' files (the file path is appended automatically):
editor-placeholder = e.g.  code  or  subl  or  gedit
editor-placeholder-mac = e.g.  open -a TextEdit  or  code
editor-confirm = Save & Open

## copy
copy-move-title-copy = Copy
copy-move-title-move = Move
copy-move-from = from { $path }
copy-move-n-items = { $count } items
copy-move-to = to
copy-move-to-dir = to directory

## password
password-title = Password required
password-placeholder = password
password-show = Show password
password-unlock = Unlock

## bookmarks
bookmarks-title = Bookmarks
bookmarks-empty = No bookmarks yet — press Ctrl+D in a directory to add one.

## plugin
plugin-install-title = Install plugin?
plugin-install-trust = Only install plugins from sources you trust.
plugin-install-warn-1 = Plugins are native programs. Once installed, a plugin runs
plugin-install-warn-2 = with your user permissions and can read or modify any file
plugin-install-warn-3 = you can. plimbar does not verify or sandbox plugin code.
plugin-install-source = Source:
plugin-install-size = Size:
plugin-install-sha = SHA-256:
plugin-install-target = Install to:
plugin-install-ack = I understand the risk and trust this plugin.
plugin-install-confirm = Install

## attr
attr-title = File attributes
attr-no-files = (no files selected)
attr-n-files = { $count } files selected:
attr-more = … and { $count } more
attr-octal = Octal:
attr-octal-invalid = Octal digits 0 to 7 only, for example 644 or 0755.

## conflict
conflict-title = Target already exists
conflict-title-n = Target already exists  ({ $index } of { $total })
conflict-question = Skip this one and continue, or overwrite it?
conflict-hint = ← → to move focus · Enter to confirm · Esc to cancel
conflict-skip = Skip
conflict-skip-all = Skip all
conflict-overwrite = Overwrite
conflict-overwrite-all = Overwrite all

## connection
connection-title = Open network connection
connection-save = Save connection
connection-name = Connection name
connection-name-placeholder = e.g. Work file server
connection-connect = Connect

## network
network-title = Network shares
network-empty = No saved shares. Use Connect… to add one.
network-edit = Edit

## sync
sync-title = Synchronize directories
sync-compare-by = Compare by:
sync-mode-namesize = Name and size
sync-mode-namesizetime = Name, size and time
sync-hint = Click a row to cycle direction:  →  ←  ·
sync-count = { $count } file(s) will be copied.
sync-confirm = Synchronize

## multirename
multirename-title = Multi-rename
multirename-name-help = Name template: [N] name, [E] extension, [C] counter
multirename-ext = Extension template
multirename-counter-start = Counter start
multirename-step = Step
multirename-digits = Digits
multirename-search = Search (regex)
multirename-replace = Replace with
multirename-case = Case:
multirename-case-none = Unchanged
multirename-case-upper = UPPER
multirename-case-lower = lower
multirename-case-title-first = First letter
multirename-case-title-all = Every Word
multirename-conflicts = { $count } conflict(s) — those rows are skipped.
multirename-to-rename = { $count } file(s) to rename.
multirename-confirm = Rename

## pack
pack-title = Pack files
pack-no-packer = No packer plugin is installed or enabled.
pack-summary-one = Packing { $name }
pack-summary-n = Packing { $count } items
pack-name = Name
pack-name-placeholder = archive name
pack-archive-type = Archive type
pack-compression-level = Compression level
pack-encrypt = Encrypt archive (password-protect)
pack-password = Password
pack-password-placeholder = required
pack-reveal = Reveal password
pack-confirm-password = Confirm password
pack-confirm-password-placeholder = re-enter password
pack-passwords-mismatch = Passwords do not match.
pack-encrypt-names = Also encrypt file names (hides the file list from anyone without the password)
pack-chunk-help = Split into volumes (e.g. 100M; empty = single file). Type 4G for the FAT32 maximum — that is the cap.
pack-chunk-placeholder = single volume
pack-confirm = Pack
pack-symlinks-title = Symbolic links found
pack-symlinks-found = The selection contains { $count } symbolic link(s).
pack-symlinks-skipped = If you continue, the links will be SKIPPED — they will not be included in the archive. No archive format supported here can store a link, and their targets are not copied in their place.
pack-symlinks-and-more = … and { $count } more
pack-symlinks-continue = Pack without links

## help
help-title = Keyboard shortcuts
help-close = Close (Esc)
help-section-fkeys = Function keys
help-section-nav = Navigation
help-section-tabs = Tabs
help-section-selection = Selection
help-section-tools = Tools
help-cmd-help = This help
help-cmd-rename = Rename
help-cmd-view = View file
help-cmd-edit = Edit file
help-cmd-copy = Copy
help-cmd-move = Move
help-cmd-mkdir = Create directory
help-cmd-delete = Delete (to trash)
help-cmd-delete-permanent = Delete permanently
help-cmd-quit = Quit
help-cmd-cursor-up = Move cursor up
help-cmd-cursor-down = Move cursor down
help-cmd-cursor-pageup = Move cursor up by page
help-cmd-cursor-pagedown = Move cursor down by page
help-cmd-cursor-home = First entry
help-cmd-cursor-end = Last entry
help-cmd-enter = Open directory / archive
help-cmd-parent = Go to parent
help-cmd-history-back = History back
help-cmd-history-forward = History forward
help-cmd-switch-panels = Switch active panel
help-cmd-open-other = Open folder in the other panel
help-cmd-root = Go to root
help-cmd-new-tab = New tab
help-cmd-close-tab = Close tab
help-cmd-next-tab = Next tab
help-cmd-prev-tab = Previous tab
help-cmd-mark-toggle = Toggle mark
help-cmd-mark-toggle-up = Toggle mark, move up
help-cmd-mark-toggle-down = Toggle mark, move down
help-cmd-mark-plus = Mark by mask
help-cmd-mark-minus = Unmark by mask
help-cmd-mark-invert = Invert marks
help-cmd-mark-all = Mark all
help-cmd-unmark-all = Unmark all
help-cmd-calc-dir-sizes = Count sizes of all folders
help-cmd-multirename = Multi-rename
help-cmd-pack = Pack into archive
help-cmd-switch-hidden = Toggle hidden files
help-cmd-filter = Set display filter
help-cmd-search = Search for files
help-cmd-bookmark-add = Add bookmark
help-cmd-bookmark-list = Bookmark list
help-cmd-escape = Close dialog / clear quick-find
help-note-encrypted-label = (prompted)
help-note-encrypted = Enter encrypted archive → password dialog opens automatically

## settings
settings-title = Settings
settings-reset-keybindings = Reset all keybindings
settings-cat-general = General
settings-cat-theme = Theme
settings-cat-plugins = Plugins
settings-cat-editors = Editors
settings-cat-keybindings = Keybindings
settings-cat-misc = Misc
settings-language = Language
settings-language-desc = Switches the UI language. Effective on next launch.
settings-behaviour = Behaviour
settings-auto-close = Close progress dialog automatically when a job finishes
settings-refresh-delay = Auto-refresh delay (seconds)
settings-refresh-delay-desc = Minimum time between two refreshes of a panel caused by changes on disk. The first change refreshes at once.
settings-size-jobs = Parallel folder-size jobs
settings-size-jobs-desc = How many folders are measured at the same time when folder sizes are counted.
settings-size-format = Data size formatting
settings-size-format-desc = How file and folder sizes are shown in the panels, the status bar and the job drawer.
settings-size-decimals = Decimal places
settings-size-unit-base = Unit base
settings-size-unit-decimal = Decimal (1000, kB/MB/GB/TB)
settings-size-unit-binary = Binary (1024, iB/kiB/MiB/GiB/TiB)
settings-size-preview = Preview: {$example}
settings-terminal = Terminal emulator
settings-terminal-desc = Command that opens a terminal in the current folder. Leave empty to detect one.
settings-theme = Theme
settings-theme-desc = Colours of the window. System follows the desktop's light or dark preference.
settings-theme-system = System
settings-theme-light = Light
settings-theme-dark = Dark
settings-theme-custom = Custom
settings-custom-colors = Custom colors
settings-custom-colors-desc = Pick a colour for each role of the custom theme.
settings-color-background = Background
settings-color-text = Text
settings-color-primary = Primary
settings-color-success = Success
settings-color-warning = Warning
settings-color-danger = Danger
settings-reset-colors = Reset colors to dark defaults
settings-plugins = Plugins
settings-plugins-none = No plugins discovered.
settings-plugins-desc = Uncheck to disable a discovered plugin.
settings-plugins-trust = Plugins run as native programs with your permissions. Install only plugins you trust.
settings-install = Install plugin…
settings-installing = Installing…
settings-install-failed = Install failed: { $error }
settings-remove = Remove
settings-editors = External editors
settings-editors-desc = Programs that open files for editing, chosen by MIME type. The first matching pattern wins.
settings-editors-none = No editors configured.
settings-editors-mime-placeholder = MIME pattern, e.g. text/*
settings-editors-cmd-placeholder = command, e.g. code --wait
settings-add = Add
settings-shortcuts = Keyboard shortcuts
settings-shortcuts-desc = Click Rebind, then press the new key chord (Esc cancels).
settings-capturing = press a key…  (Esc cancels)
settings-rebind = Rebind
settings-performance = Performance
settings-log-level = Log level
settings-log-level-desc = Minimum severity recorded to the rolling daily log. Takes effect on the next launch; the PLIMBAR_LOG environment variable still overrides it when set.
settings-log-filters = Logging filters
settings-quiet-ui = Quiet Qt rendering and windowing logs (recommended)
settings-quiet-ui-desc = These rendering modules are clamped to WARN regardless of the log level above.
settings-startup = Startup
settings-single-instance = Only one instance at a time
settings-single-instance-desc = A second launch of the packaged program brings the running window to the front instead of opening another one.
settings-updates = Updates
settings-auto-check-updates = Check for updates on startup
settings-auto-check-updates-desc = Looks for a new version when the program starts, at most once per check interval.

## search
search-title = Find files
search-under = under { $path }
search-mask-placeholder = name mask (e.g. *.rs;*.toml)
search-exclude-placeholder = exclude (e.g. node_modules;.git;*.log)
search-find-content = Find text in files
search-query-placeholder = text or pattern…
search-mode-literal = Literal
search-mode-regex = Regex
search-mode-hex = Hex
search-case = Case sensitive
search-word = Whole word
search-negative = Files NOT containing
search-status-idle = Enter a mask and press Enter to search.
search-status-running = Searching… ({ $count } found)
search-status-done = Found { $count } result(s).
search-status-cancelled = Cancelled. { $count } partial result(s).
search-status-error = Error: { $error }
search-stop = Stop
search-preview = F3 Preview
search-edit = F4 Edit
search-show-in-panel = Show in panel
search-search = Search
search-failures = ⚠ { $count } file(s) could not be inspected
search-view-log = View log

## panel
panel-col-name = Name
panel-col-ext = Ext
panel-col-size = Size
panel-col-date = Date
panel-col-attrs = Attrs
panel-loading = Loading...
panel-error = Error: { $error }

## alert
alert-cannot-open-terminal = Cannot open terminal
alert-connection-failed = Connection failed
alert-editor-launch-failed = Editor launch failed
alert-editor-parse-body = Could not parse editor command '{ $command }'
alert-editor-run-body = Could not run '{ $command }': { $error }
alert-files-not-modified = Some files could not be modified
alert-cannot-open-editing = Cannot open for editing
alert-no-editor-body = No editor is configured for '{ $mime }'. You can add one in Settings → External editors.
alert-no-connection-plugins = No connection plugins
alert-no-connection-plugins-body = No connection-capable plugins are installed.
alert-no-packer-plugins = No packer plugins
alert-no-packer-plugins-body = No packer plugin that can create archives is installed or enabled.
alert-pack-failed = Pack failed
alert-pack-failed-body = The '{ $packer }' packer plugin is no longer available.
alert-view-failed = View failed
alert-view-stage-body = Could not stage file for viewer: { $error }
alert-view-manifest-body = Could not prepare viewer manifest: { $error }
alert-could-not-unlock = Could not unlock archive
alert-drive-mount-failed = Mount failed
alert-drive-eject-failed = Eject failed
alert-trash-denied = Trash is not accessible
alert-trash-denied-body-macos =
    Reading the trash directories was not permitted.

    Allow full disk access for Plimbar in the system settings
    and open the trash again.
alert-trash-denied-body = Reading the trash directories was not permitted.

## drive
drive-eject-tooltip = Eject
drive-trash-tooltip = Trash
drive-mount-tooltip = Mount

## tab
tab-trash = Trash
tab-search = Search

## drawer
drawer-preparing = Preparing… { $files } files, { $bytes }
drawer-done = Done
drawer-cancelled = Cancelled
drawer-error = Error: { $error }
drawer-remove = Remove
drawer-cancel-all = Cancel all

## op
op-copy = Copy { $name }
op-move = Move { $name }
op-delete = Delete { $name }
op-trash = Trash { $name }
op-pack = Pack { $name }

## update
update-available-title = Update available
update-available-body = Version { $version } is available.
update-notes-heading = Release notes
update-download = Download
update-later = Later
update-restart = Restart now
update-retry = Retry
update-close = Close
update-downloading = Downloading…
update-ready = Update downloaded. Restart to apply it.
update-failed = Update failed: { $error }
update-up-to-date-title = No updates
update-up-to-date-body = You're running the latest version ({ $version }).
update-check-failed-title = Update check failed
update-unsupported-platform = Automatic updates are not supported on this platform.
update-relaunch-failed = The update was installed, but the program could not be restarted: { $error }
