// Temporary weak placeholders for procedures still being written, so that the library links
// while the subsystems land one by one. Each real definition overrides its placeholder.
// This file is removed once every subsystem is in place.
#include <cstdlib>
#include "zinto.h"
// Gives the program's globals idle starting values, and its procedures bodies that do nothing or
// return zero or an empty result. When a strong symbol of the same name is linked in, the linker
// takes it over the weak one instead of reporting a duplicate. The procedures share no state: none
// reads or writes the variables defined here.
#define W __attribute__((weak))
W const char *musiclist = "list";
W int playerCount = 0;
W int oneShotPlaylist = 0;
W int safe_refresh = 0;
W int pllen = 0;
W int plmlen = 0;
W int nrsongs = 0;
W int nrtagged = 0;
W int tunenr = 0;
W int msize = 0;
W int startedtune = -1;
W int toptune = 0;
W int playerpid = 0;
W int selectptr = 0;
W SongInfo currentSong;
// Objects at namespace scope start zeroed, so the pointers without an initializer are null until
// something assigns them.
W WINDOW *top;
W WINDOW *middle;
W WINDOW *bottom;
W Tune *tunes;
W Player players[MAX_PLAYERS];
W int *playlist;
W time_t starttime;
// 0 is a valid descriptor, so -1 stands for none.
W int terminalErrorFd = -1;
W bool cursesActive = false;
W bool playerCollected = false;
W void handleKey(int) {}
W void leaveCurses() {}
// Aborts instead of returning, so that no caller runs on past a failed check.
W void assertionFailure(const char *, unsigned) { abort(); }
W void reportToUser(const char *) {}
W void createWindows() {}
W void putText(WINDOW *, int, int, const char *, int) {}
W void drawRule(WINDOW *, int) {}
W void drawPlainRow(int) {}
W void drawScreen() {}
W void showCursorTune() {}
W void drawTitle(const char *) {}
W void not_playing_title() {}
W void setupNotifications() {}
W void setChildMode(ChildMode) {}
// Gives Default whatever setChildMode was passed, as that one stores nothing.
W ChildMode childMode() { return ChildMode::Default; }
W void armTimer() {}
// 27 is Escape in ASCII, returned at once without waiting for input.
W int readKey(WINDOW *) { return 27; }
W void loadZintoPlayerList() {}
W std::vector<std::string> cutArguments(const char *) { return {}; }
W void choosePlayer(int) {}
W void rememberStoppedChild(pid_t) {}
W void collectStoppedChildren() {}
W void signalPlayer(int) {}
W void playSelectedSong() {}
W void playNextInPlaylist() {}
W void alarmhandler(int) {}
W void selplay(int) {}
W void stopPlaying() {}
W void stopInPlaylistView() {}
W int buildCapacity(int, int) { return 0; }
W int appendCapacity(int, int) { return 0; }
W int firstShownEntry(int, int, int) { return 0; }
W void buildPlaylist(bool) {}
W void appendToPlaylist() {}
W void viewPlaylist() {}
W void get_song_struct(const char *) {}
W void view_songinfo() {}
W void oggData(const char *, SongInfo *) {}
W void mp3Data(const char *, SongInfo *) {}
// The buffer is static so that the pointer outlives the call; its one zeroed byte holds just the
// terminating NUL.
W char *removespaces(const char *, int) { static char b[1]; return b; }
