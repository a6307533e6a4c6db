// Started over and over by the exec latency benchmark; only its start and end are timed.
int main()
{
    return 0;
}
