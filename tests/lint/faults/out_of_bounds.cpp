// A fault for the cppcheck check to find: a table filled one entry past its
// end.
unsigned int last_track_sectors()
{
    unsigned int sectors_per_track[80];
    for (unsigned int track = 0; track <= 80; ++track)
        sectors_per_track[track] = 18;
    return sectors_per_track[79];
}
